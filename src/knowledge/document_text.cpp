#include "knowledge/document_text.hpp"

#include "core/fs.hpp"
#include "core/http.hpp"
#include "core/result.hpp"
#include "core/utf8.hpp"
#include "documents/docx_text.hpp"
#include "documents/html_text.hpp"
#include "documents/pdf_text.hpp"
#include "documents/spreadsheet_text.hpp"

#include <string_view>

namespace kestrune {

namespace {

    // Text files come from editors and systems of every age: a byte-order mark says UTF-16 (or UTF-8, and is
    // dropped), and a file in a legacy code page keeps its words with each byte that is not UTF-8 replaced by
    // U+FFFD, rather than being left out of the index.
    Result<std::string> read_plain_text(const std::filesystem::path& path)
    {
        KESTRUNE_TRY(bytes, read_file_bytes(path));
        return decode_text(bytes, "utf-8");
    }

    Result<std::string> extract_document(DocumentKind kind, const std::string& path)
    {
        switch (kind) {
        case DocumentKind::pdf:
            return extract_pdf_text(path);
        case DocumentKind::spreadsheet:
            return extract_spreadsheet_text(path);
        case DocumentKind::html:
            return extract_html_text(path);
        case DocumentKind::docx:
            return extract_docx_text(path);
        case DocumentKind::plain_text:
            break;
        }
        return read_plain_text(path);
    }

} // namespace

std::optional<DocumentKind> document_kind(const std::filesystem::path& file)
{
    const std::string name = file.filename().native();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return std::nullopt;
    std::string extension = name.substr(dot + 1);
    if (!is_valid_utf8(extension))
        return std::nullopt;
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (extension == "pdf")
        return DocumentKind::pdf;
    if (extension == "xls" || extension == "xlsx")
        return DocumentKind::spreadsheet;
    if (extension == "htm" || extension == "html")
        return DocumentKind::html;
    if (extension == "docx")
        return DocumentKind::docx;
    if (extension == "md" || extension == "markdown" || extension == "txt")
        return DocumentKind::plain_text;
    return std::nullopt;
}

std::string document_text(const std::filesystem::path& file, DocumentKind kind)
{
    Result<std::string> text = extract_document(kind, file.native());
    if (!text)
        return {};
    // Extractors should give UTF-8; the index must never hold anything else.
    if (!is_valid_utf8(*text))
        return utf8_lossy(*text);
    return std::move(*text);
}

} // namespace kestrune
