#include "documents/docx_text.hpp"
#include "tools/zip_writer.hpp"

#include "extract_fixtures.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace kestrune {
namespace {

    using test::document_fixture;
    using test::fixture_bytes;
    using test::ScratchDir;

    TEST(DocxText, PandocDocumentGivesParagraphsTableRowsAndLinkText)
    {
        const auto text = extract_docx_text(document_fixture("pandoc.docx"));
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text,
            "Quarterly report\n"
            "First paragraph with bold and italic words.\n"
            "Region\tSales\n"
            "North\t120\n"
            "See the hidden link text after the link.\n"
            "Last paragraph.\n");
    }

    TEST(DocxText, LibreOfficeDocumentKeepsEmptyParagraphsTablesLinksTabsAndBreaks)
    {
        const auto text = extract_docx_text(document_fixture("libreoffice.docx"));
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text,
            "Field notes\n"
            "Before the table.\n"
            "inside cell one\tinside cell two\n"
            "After the table.\n"
            "\n"
            "Visit the hidden link text today.\n"
            "日本語の段落です。\n"
            "Tab\tand\nbreak.\n");
    }

    // A Word package holding only what the reader needs: the relationship to the main part, and the main part
    // with the given body.
    std::string word_package(std::string_view body)
    {
        const std::string rels
            = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
              R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
              R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" )"
              R"(Target="word/document.xml"/></Relationships>)";
        const std::string document
            = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
              R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
              R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" )"
              R"(xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" )"
              R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
              R"(xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape" )"
              R"(xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" )"
              R"(xmlns:v="urn:schemas-microsoft-com:vml"><w:body>)"
            + std::string(body) + "<w:sectPr/></w:body></w:document>";
        ZipWriter zip;
        for (const auto& [name, bytes] : { std::pair<std::string, std::string> { "_rels/.rels", rels },
                 std::pair<std::string, std::string> { "word/document.xml", document } }) {
            EXPECT_TRUE(zip.start_file(name, ZIP_FILE_MODE, ZipTimestamp {}));
            EXPECT_TRUE(zip.write_file_data(bytes));
        }
        EXPECT_TRUE(zip.finish());
        return zip.take_bytes();
    }

    std::string paragraph(std::string_view text)
    {
        return "<w:p><w:r><w:t xml:space=\"preserve\">" + std::string(text) + "</w:t></w:r></w:p>";
    }

    // A table row whose cells each hold the given markup.
    std::string row(std::initializer_list<std::string> cells)
    {
        std::string out = "<w:tr><w:trPr/>";
        for (const auto& cell : cells)
            out += "<w:tc><w:tcPr/>" + cell + "</w:tc>";
        return out + "</w:tr>";
    }

    std::string table(std::string_view rows)
    {
        return "<w:tbl><w:tblPr/><w:tblGrid><w:gridCol/></w:tblGrid>" + std::string(rows) + "</w:tbl>";
    }

    std::string run(std::string_view inner)
    {
        return "<w:r><w:rPr/>" + std::string(inner) + "</w:r>";
    }

    std::string field_mark(std::string_view type)
    {
        return run("<w:fldChar w:fldCharType=\"" + std::string(type) + "\"/>");
    }

    struct BodyCase {
        const char* what;
        std::string body;
        std::string text;
    };

    TEST(DocxText, BodyIsReadInDocumentOrderAsAReaderSeesIt)
    {
        const BodyCase cases[] = {
            { "a link inside a sentence, beside a drawing whose text box stays out",
                "<w:p>" + run(R"(<w:t xml:space="preserve">The official web site is: </w:t>)")
                    + R"(<w:hyperlink r:id="rId5" w:history="1">)" + run("<w:t>example.org</w:t>") + "</w:hyperlink>"
                    + run("<w:t>.</w:t>")
                    + run("<w:drawing><wp:inline><a:graphic><a:graphicData><wps:wsp><wps:txbx><w:txbxContent>"
                        + paragraph("in the box")
                        + "</w:txbxContent></wps:txbx></wps:wsp></a:graphicData></a:graphic></wp:inline></w:drawing>")
                    + run("<mc:AlternateContent><mc:Choice><w:drawing/></mc:Choice><mc:Fallback><w:pict><v:shape>"
                          "<v:textbox><w:txbxContent>"
                        + paragraph("old box")
                        + "</w:txbxContent></v:textbox></v:shape></w:pict></mc:Fallback></mc:AlternateContent>")
                    + "</w:p>",
                "The official web site is: example.org.\n" },
            { "a table of two rows between paragraphs: a line per row, cells joined by tabs",
                paragraph("Before")
                    + table(row({ paragraph("Region"), paragraph("Sales"), "<w:p/>" })
                        + row({ paragraph("North") + paragraph("and East"), paragraph("120"), paragraph("up") }))
                    + paragraph("After"),
                "Before\nRegion\tSales\t\nNorth\nand East\t120\tup\nAfter\n" },
            { "a table inside a table cell is read the same way",
                table(row({ paragraph("Outer"),
                          paragraph("Inner:")
                              + table(row({ paragraph("a"), paragraph("b") }) + row({ paragraph("c"), paragraph("d") }))
                              + "<w:p/>" })
                    + row({ paragraph("x"), paragraph("y") }))
                    + paragraph("End"),
                "Outer\tInner:\na\tb\nc\td\n\nx\ty\nEnd\n" },
            { "tracked changes: insertions and moves here count, deletions, moves away and deleted rows do not",
                "<w:p>" + run(R"(<w:t xml:space="preserve">Sales </w:t>)") + R"(<w:del w:id="1" w:author="A">)"
                    + run("<w:delText>fell</w:delText>") + "</w:del>" + R"(<w:ins w:id="2" w:author="A">)"
                    + run("<w:t>rose</w:t>") + "</w:ins>" + run(R"(<w:t xml:space="preserve"> in </w:t>)")
                    + R"(<w:moveFrom w:id="3" w:author="A">)" + run("<w:t>May</w:t>") + "</w:moveFrom>"
                    + R"(<w:moveTo w:id="4" w:author="A">)" + run("<w:t>June</w:t>") + "</w:moveTo>"
                    + run("<w:t>.</w:t>") + "</w:p>"
                    + table(row({ paragraph("kept") })
                        + R"(<w:tr><w:trPr><w:del w:id="5" w:author="A"/></w:trPr><w:tc><w:p><w:del w:id="6" w:author="A">)"
                        + run("<w:delText>gone</w:delText>") + "</w:del></w:p></w:tc></w:tr>"),
                "Sales rose in June.\nkept\n" },
            { "fields: the result counts, the instructions do not, nested or spanning paragraphs",
                "<w:p>" + run(R"(<w:t xml:space="preserve">See page </w:t>)") + field_mark("begin")
                    + run(R"(<w:instrText xml:space="preserve"> PAGEREF _Toc1 \h </w:instrText>)")
                    + field_mark("separate") + run("<w:t>4</w:t>") + field_mark("end")
                    + run(R"(<w:t xml:space="preserve"> or </w:t>)") + R"(<w:fldSimple w:instr=" PAGE ">)"
                    + run("<w:t>5</w:t>") + "</w:fldSimple>" + run(R"(<w:t xml:space="preserve">, </w:t>)")
                    + field_mark("begin") + run("<w:instrText>IF </w:instrText>") + field_mark("begin")
                    + run("<w:instrText>PAGE</w:instrText>") + field_mark("separate") + run("<w:t>1</w:t>")
                    + field_mark("end") + run(R"(<w:instrText xml:space="preserve"> = 1 "first" "other"</w:instrText>)")
                    + field_mark("separate") + run("<w:t>first</w:t>") + field_mark("end") + "</w:p>" + "<w:p>"
                    + field_mark("begin") + run(R"(<w:instrText xml:space="preserve"> TOC \o "1-3" </w:instrText>)")
                    + field_mark("separate") + run("<w:t>Intro 1</w:t>") + "</w:p><w:p>" + run("<w:t>Methods 2</w:t>")
                    + "</w:p><w:p>" + field_mark("end") + "</w:p>",
                "See page 4 or 5, first\nIntro 1\nMethods 2\n\n" },
            { "content controls, smart tags, custom markup and ruby around the text",
                "<w:sdt><w:sdtPr><w:alias w:val=\"Title\"/></w:sdtPr><w:sdtContent>" + paragraph("Controlled")
                    + "</w:sdtContent></w:sdt><w:p>" + R"(<w:smartTag w:uri="urn:places" w:element="place">)"
                    + run("<w:t>Tokyo</w:t>") + "</w:smartTag>" + run(R"(<w:t xml:space="preserve"> </w:t>)")
                    + R"(<w:customXml w:element="site">)" + run("<w:t>tower</w:t>") + "</w:customXml>"
                    + run(R"(<w:t xml:space="preserve"> </w:t>)")
                    + "<w:sdt><w:sdtPr><w:date/></w:sdtPr><w:sdtEndPr/><w:sdtContent>" + run("<w:t>today</w:t>")
                    + "</w:sdtContent></w:sdt>"
                    + run("<w:ruby><w:rubyPr/><w:rt>" + run("<w:t>かん</w:t>") + "</w:rt><w:rubyBase>"
                        + run("<w:t>漢</w:t>") + "</w:rubyBase></w:ruby>")
                    + "</w:p>"
                    + table("<w:sdt><w:sdtContent><w:tr><w:tc>" + paragraph("a")
                        + "</w:tc><w:sdt><w:sdtPr/><w:sdtContent><w:tc>" + paragraph("b")
                        + "</w:tc></w:sdtContent></w:sdt></w:tr></w:sdtContent></w:sdt>"),
                "Controlled\nTokyo tower today漢\na\tb\n" },
            { "tabs and line breaks separate the words around them; inside field instructions they count for nothing",
                "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>"
                    + run(R"(<w:t>Name</w:t><w:tab/><w:t>Value</w:t><w:br/><w:t>next</w:t><w:cr/><w:t>line</w:t>)")
                    + field_mark("begin") + run("<w:instrText>TIME</w:instrText><w:tab/><w:br/>")
                    + field_mark("separate") + run("<w:ptab/><w:t>9:00</w:t>") + field_mark("end") + "</w:p>",
                "Name\tValue\nnext\nline\t9:00\n" },
        };
        ScratchDir dir;
        for (const auto& c : cases) {
            const auto text = extract_docx_text(dir.write("case.docx", word_package(c.body)));
            ASSERT_TRUE(text) << c.what << ": " << text.error();
            EXPECT_EQ(*text, c.text) << c.what;
        }
    }

    TEST(DocxText, DeeplyNestedMarkupIsReadWithoutExhaustingTheStack)
    {
        // Far deeper than any writer goes: links in links around a run, and tables in table cells.
        constexpr int DEPTH = 100000;
        std::string links;
        for (int i = 0; i < DEPTH; ++i)
            links += "<w:hyperlink>";
        links += run("<w:t>deep link</w:t>");
        for (int i = 0; i < DEPTH; ++i)
            links += "</w:hyperlink>";
        std::string tables;
        for (int i = 0; i < DEPTH / 10; ++i)
            tables += "<w:tbl><w:tr><w:tc>";
        tables += paragraph("bottom");
        for (int i = 0; i < DEPTH / 10; ++i)
            tables += "</w:tc></w:tr></w:tbl>";
        ScratchDir dir;
        const auto text = extract_docx_text(dir.write("deep.docx", word_package("<w:p>" + links + "</w:p>" + tables)));
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, "deep link\nbottom\n");
    }

    TEST(DocxText, FileThatIsNotAZipPackageGivesTheReadersError)
    {
        ScratchDir dir;
        const auto text = extract_docx_text(dir.write("fake.docx", "This is plain text with a .docx name.\n"));
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), "Invalid .docx file: Not a zip archive");
    }

    TEST(DocxText, ZipPackageWithoutADocumentPartGivesTheReadersError)
    {
        ScratchDir dir;
        const auto text = extract_docx_text(dir.write("book.docx", fixture_bytes("openpyxl.xlsx")));
        ASSERT_FALSE(text);
        EXPECT_TRUE(text.error().starts_with("Invalid .docx file: ")) << text.error();
    }

    TEST(DocxText, UnreadableFileGivesTheSystemsErrorText)
    {
        const auto missing = extract_docx_text("/nonexistent/kestrune/report.docx");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

        ScratchDir dir;
        const auto folder = extract_docx_text(dir.path(""));
        ASSERT_FALSE(folder);
        EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
    }

} // namespace
} // namespace kestrune
