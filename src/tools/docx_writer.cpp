/*
 * Builds a .docx package in memory from paragraph texts. Two fixed parts declare the content types
 * and point to the main document; the third is generated, each text becoming one paragraph with a
 * single run. On the way, text is made valid UTF-8, loses the characters XML does not allow and is
 * escaped. The parts go into a ZIP whose bytes are returned, or else the first error.
 */
#include "tools/docx_writer.hpp"

#include "core/utf8.hpp"
#include "tools/zip_writer.hpp"

namespace kestrune {

namespace {

    // The xml default would label the main document as plain XML, so an override gives it its own
    // type. The part name here starts with a slash, unlike the ZIP entry names below.
    constexpr std::string_view CONTENT_TYPES_XML
        = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
          "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
          "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
          "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
          "<Override PartName=\"/word/document.xml\" "
          "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
          "</Types>";

    // Target must match the entry name build_docx_package gives the document part, or a reader
    // cannot find the text.
    constexpr std::string_view PACKAGE_RELATIONSHIPS_XML
        = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
          "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
          "<Relationship Id=\"rId1\" "
          "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
          "Target=\"word/document.xml\"/>"
          "</Relationships>";

    // Leaves w:document and w:body open; DOCUMENT_END closes them.
    constexpr std::string_view DOCUMENT_START
        = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
          "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
    // A4 with one-inch margins.
    constexpr std::string_view DOCUMENT_END
        = "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
          "<w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\" w:header=\"708\" "
          "w:footer=\"708\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>";

    bool is_xml_char(char32_t c)
    {
        return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD)
            || (c >= 0x10000 && c <= 0x10FFFF);
    }

    // Expects pos and length to describe one whole valid sequence. The lead byte of a longer
    // sequence loses its length bits and each following byte gives six: E3 83 BB yields 0x3000 +
    // 0xC0 + 0x3B = U+30FB.
    char32_t decode(std::string_view text, std::size_t pos, std::size_t length)
    {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
        switch (length) {
        case 1:
            return byte(0);
        case 2:
            return (char32_t { byte(0) } & 0x1F) << 6 | (byte(1) & 0x3F);
        case 3:
            return (char32_t { byte(0) } & 0x0F) << 12 | (char32_t { byte(1) } & 0x3F) << 6 | (byte(2) & 0x3F);
        default:
            return (char32_t { byte(0) } & 0x07) << 18 | (char32_t { byte(1) } & 0x3F) << 12
                | (char32_t { byte(2) } & 0x3F) << 6 | (byte(3) & 0x3F);
        }
    }

    // One run holding the text: text pieces in <w:t>, tabs and carriage returns as tab marks and line breaks.
    void append_run(std::string& xml, std::string_view raw)
    {
        // The loop below steps by sequence length, so the text has to be valid UTF-8 first: a
        // length of 0 would leave pos where it is for good.
        const std::string text = utf8_lossy(raw);
        xml += "<w:r>";
        bool open = false;
        const auto open_text = [&] {
            if (!open) {
                xml += "<w:t xml:space=\"preserve\">";
                open = true;
            }
        };
        const auto close_text = [&] {
            if (open) {
                xml += "</w:t>";
                open = false;
            }
        };
        for (std::size_t pos = 0; pos < text.size();) {
            const std::size_t length = utf8_sequence_length(text, pos);
            const char32_t c = decode(text, pos, length);
            const std::string_view bytes(text.data() + pos, length);
            pos += length;
            // XML 1.0 cannot carry these characters even as references, so a form feed (0xC) is
            // dropped. pos has already moved past it, which keeps the loop going.
            if (!is_xml_char(c))
                continue;
            switch (c) {
            case '\t':
                // Tabs and breaks are siblings of w:t inside the run, so "a", tab, "b" becomes a
                // text, a tab mark and a second text.
                close_text();
                xml += "<w:tab/>";
                break;
            case '\r':
            case '\n':
                close_text();
                xml += "<w:br/>";
                break;
            case '&':
                open_text();
                xml += "&amp;";
                break;
            case '<':
                open_text();
                xml += "&lt;";
                break;
            case '>':
                open_text();
                xml += "&gt;";
                break;
            default:
                open_text();
                xml += bytes;
            }
        }
        // An empty paragraph still carries its run with an empty text.
        if (text.empty())
            open_text();
        close_text();
        xml += "</w:r>";
    }

} // namespace

std::string docx_document_xml(const std::vector<std::string>& paragraphs)
{
    std::string xml(DOCUMENT_START);
    for (const std::string& paragraph : paragraphs) {
        xml += "<w:p>";
        append_run(xml, paragraph);
        xml += "</w:p>";
    }
    // The section properties belong last in the body, after the paragraphs.
    xml += DOCUMENT_END;
    return xml;
}

Result<std::string> build_docx_package(const std::vector<std::string>& paragraphs)
{
    // Fixed part dates keep equal documents byte-equal.
    const ZipTimestamp dated {};
    ZipWriter package;
    const auto add = [&](std::string name, std::string_view content) -> Status {
        KESTRUNE_TRY_VOID(package.start_file(std::move(name), ZIP_FILE_MODE, dated));
        return package.write_file_data(content);
    };
    // Once a part fails, the later ones are skipped and the first error is kept.
    Status status = add("[Content_Types].xml", CONTENT_TYPES_XML);
    if (status)
        status = add("_rels/.rels", PACKAGE_RELATIONSHIPS_XML);
    if (status)
        status = add("word/document.xml", docx_document_xml(paragraphs));
    if (!status)
        return fail(status.error());
    KESTRUNE_TRY_VOID(package.finish());
    return package.take_bytes();
}

} // namespace kestrune
