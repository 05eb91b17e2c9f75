/*
 * Checks the text that extract_docx_text gives for a .docx file on disk, comparing whole strings
 * so that a stray blank line or tab fails as well. Input comes either from committed fixture
 * documents or from packages assembled here: small string builders make body markup, word_package
 * zips it with the one relationship it needs, and the result is written to a scratch folder and
 * read back by path. Most rules are stated as tables of BodyCase run through expect_body_texts.
 * The remaining tests nest markup very deeply or feed unusable files and compare the returned
 * error text.
 */
#include "documents/docx_text.hpp"
#include "tools/zip_writer.hpp"

#include "extract_fixtures.hpp"

#include <gtest/gtest.h>
#include <span>
#include <string>
#include <string_view>

namespace kestrune {
namespace {

    using test::document_fixture;
    using test::fixture_bytes;
    using test::ScratchDir;

    // Fixes the basic layout: a paragraph ends with a newline, and a table row is one line with
    // its cells joined by tabs, so the cells "North" and "120" give "North\t120\n". A link adds
    // just its visible words, not its target.
    TEST(DocxText, PandocDocumentGivesParagraphsTableRowsAndLinkText)
    {
        const auto text = extract_docx_text(document_fixture("pandoc.docx"));
        // Stops the test on failure, because the next statement dereferences the result and that
        // needs a value to be present.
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
        // The bare "\n" after "After the table." is an empty paragraph, which keeps its line. The
        // "\n" inside the last string is a line break within one paragraph, so "Tab", "and" and
        // "break." belong together.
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

    TEST(DocxText, LibreOfficeFramesAreReadWhereTheyStandWhileNotesCommentsHeadersAndPicturesStayOut)
    {
        // Frames are saved as text boxes, each written twice: as a shape and as its old-style fallback.
        const auto text = extract_docx_text(document_fixture("libreoffice_frames.docx"));
        ASSERT_TRUE(text) << text.error();
        // In "Tide clerk\n01632 960 123\tOpen daily\n" the newline separates a frame from the text
        // before it in the same cell, and the tab starts the next cell. A reader that took both
        // copies of a frame would repeat these lines.
        EXPECT_EQ(*text,
            "Harbour Survey Office\n"
            "12 Quay Street\n"
            "Saltmarsh\n"
            "SM1 4QT\n"
            "A long-standing survey of the estuary.\n"
            "Tide clerk\n01632 960 123\tOpen daily\n"
            "Page 1 ends here.\n");
    }

    // A Word package holding only what the reader needs: the relationship to the main part, and the main part
    // with the given body.
    std::string word_package(std::string_view body)
    {
        // The target is resolved from the package root, so it has to stay equal to the name of the
        // second zip entry written below.
        const std::string rels
            = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
              R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
              R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" )"
              R"(Target="word/document.xml"/></Relationships>)";
        // Declares the prefixes that the bodies use on their elements and attributes; a new prefix
        // in a case has to be added here. The body goes in unescaped and must therefore be
        // balanced markup, not plain text.
        const std::string document
            = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
              R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
              R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" )"
              R"(xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" )"
              R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
              R"(xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape" )"
              R"(xmlns:wpg="http://schemas.microsoft.com/office/word/2010/wordprocessingGroup" )"
              R"(xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture" )"
              R"(xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" )"
              R"(xmlns:o="urn:schemas-microsoft-com:office:office" )"
              R"(xmlns:v="urn:schemas-microsoft-com:vml"><w:body>)"
            + std::string(body) + "<w:sectPr/></w:body></w:document>";
        ZipWriter zip;
        // The pair type is spelled out because the loop's element type cannot be deduced from
        // nested braces.
        for (const auto& [name, bytes] : { std::pair<std::string, std::string> { "_rels/.rels", rels },
                 std::pair<std::string, std::string> { "word/document.xml", document } }) {
            // EXPECT rather than ASSERT, since a failing ASSERT returns without a value and so
            // does not compile in a function that returns a string.
            EXPECT_TRUE(zip.start_file(name, ZIP_FILE_MODE, ZipTimestamp {}));
            EXPECT_TRUE(zip.write_file_data(bytes));
        }
        // Comes before the bytes are taken: a zip archive ends with a directory of its entries,
        // which can be completed only after the last one.
        EXPECT_TRUE(zip.finish());
        return zip.take_bytes();
    }

    // A paragraph of one run. The text is not escaped, so it must not hold "<" or "&"; xml:space
    // keeps spaces at its edges.
    std::string paragraph(std::string_view text)
    {
        return "<w:p><w:r><w:t xml:space=\"preserve\">" + std::string(text) + "</w:t></w:r></w:p>";
    }

    // A table row whose cells each hold the given markup.
    std::string row(std::initializer_list<std::string> cells)
    {
        // The empty property elements stand before the content, as they may in real documents, and
        // must add nothing to the text. Cells are markup, so a caller can pass several paragraphs,
        // a nested table or an empty "<w:p/>".
        std::string out = "<w:tr><w:trPr/>";
        for (const auto& cell : cells)
            out += "<w:tc><w:tcPr/>" + cell + "</w:tc>";
        return out + "</w:tr>";
    }

    // The grid names a single column however many cells the rows have, so the expected tabs can
    // come only from the cells themselves.
    std::string table(std::string_view rows)
    {
        return "<w:tbl><w:tblPr/><w:tblGrid><w:gridCol/></w:tblGrid>" + std::string(rows) + "</w:tbl>";
    }

    // Takes markup rather than text, so one run can mix text, tabs, breaks and shapes. Cases whose
    // text begins or ends with a space put xml:space on their own <w:t>.
    std::string run(std::string_view inner)
    {
        return "<w:r><w:rPr/>" + std::string(inner) + "</w:r>";
    }

    // A field is written as a begin mark, its instructions, a separate mark, its result and an end
    // mark. Giving each mark a run of its own lets a case put one in another paragraph or inside a
    // deletion.
    std::string field_mark(std::string_view type)
    {
        return run("<w:fldChar w:fldCharType=\"" + std::string(type) + "\"/>");
    }

    // Wraps whole runs, which may hold field marks or text boxes as well as words, so a case can
    // delete just a part of a field.
    std::string deleted(std::string_view runs)
    {
        return R"(<w:del w:id="9" w:author="A">)" + std::string(runs) + "</w:del>";
    }

    // A text box as Word writes it: a run holding the shape, and the same box again as the old-style fallback.
    std::string word_text_box(std::string_view content, std::string_view fallback_content)
    {
        // The two contents are separate arguments so that a case can tell which alternative was
        // read: "new box" and "old box" would otherwise look alike. The "box description"
        // attributes appear in no expected text, so a reader that picked them up would fail.
        return run(R"(<mc:AlternateContent><mc:Choice Requires="wps"><w:drawing><wp:anchor>)"
                   R"(<wp:docPr id="1" name="Text Box 1" descr="box description"/><a:graphic><a:graphicData>)"
                   R"(<wps:wsp><wps:cNvSpPr txBox="1"/><wps:txbx><w:txbxContent>)"
            + std::string(content)
            + "</w:txbxContent></wps:txbx><wps:bodyPr/></wps:wsp></a:graphicData></a:graphic></wp:anchor></w:drawing>"
              R"(</mc:Choice><mc:Fallback><w:pict><v:shape alt="box description"><v:textbox><w:txbxContent>)"
            + std::string(fallback_content)
            + "</w:txbxContent></v:textbox></v:shape></w:pict></mc:Fallback></mc:AlternateContent>");
    }

    // Puts the same content in both alternatives, so reading both shows up as repeated lines.
    std::string word_text_box(std::string_view content)
    {
        return word_text_box(content, content);
    }

    // One body and the complete text expected from it, including the final newline. The
    // description is printed when the case fails, which is the only way to tell the cases of a
    // table apart.
    struct BodyCase {
        const char* what;
        std::string body;
        std::string text;
    };

    // Runs each case through the full path of building, writing and reading a package. The
    // function returns void because ASSERT_TRUE needs that. A failed extraction leaves the
    // function and skips the remaining cases, while a wrong text is reported and the loop goes on.
    void expect_body_texts(std::span<const BodyCase> cases)
    {
        ScratchDir dir;
        for (const auto& c : cases) {
            // The cases share one file name, so each package has to be read before the next one is
            // written.
            const auto text = extract_docx_text(dir.write("case.docx", word_package(c.body)));
            ASSERT_TRUE(text) << c.what << ": " << text.error();
            EXPECT_EQ(*text, c.text) << c.what;
        }
    }

    // Within a cell, newlines stand only between paragraphs; the last one gets none, because a tab
    // or the row's end follows. The cells "North" plus "and East", "120" and "up" thus give
    // "North\nand East\t120\tup\n". An empty cell still keeps its tab, as in "Region\tSales\t\n",
    // so columns stay aligned.
    TEST(DocxText, BodyIsReadInDocumentOrderAsAReaderSeesIt)
    {
        // In the nested table the inner rows give "a\tb\n" and "c\td\n", and the empty paragraph
        // after them leaves the blank line before "x\ty". In the IF field, the inner PAGE field
        // has a result of its own, "1", but it lies within the outer instructions and stays
        // hidden; only "first" counts. The contents field spans three paragraphs, and the last
        // holds nothing but the end mark, hence the empty line at the end. A deleted row, by
        // contrast, leaves no line at all.
        const BodyCase cases[] = {
            { "a link inside a sentence; a text box after it is a line of its own, of its alternatives the first",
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
                "The official web site is: example.org.\nin the box\n" },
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
        // Two cases hold look-alikes that must not be mistaken for text. The <w:tab> in the
        // paragraph properties defines a tab stop, so the line starts with "Name" and not with a
        // tab. The ruby's reading "かん" is left out and only its base "漢" is read.
        expect_body_texts(cases);
    }

    // A box breaks the line it stands in, but only where there is something to break. "Before", a
    // box and "after." become separate lines, yet a paragraph holding nothing but boxes adds no
    // blank line before or after them, unlike a truly empty paragraph.
    TEST(DocxText, TextBoxesAreReadOnceWhereTheirAnchorsStand)
    {
        // The cell with "Tide clerk" and a box gives "Tide clerk\n01632 960 123" and then the tab:
        // the box's last newline is dropped at the end of the cell, just as a paragraph's is. A
        // box in a deletion or in field instructions does not even break the line, so "Kept " and
        // the field's result "7" join to "Kept 7".
        const BodyCase cases[] = {
            { "Word's text box in the middle of a sentence: its paragraphs are lines of their own, read once",
                "<w:p>" + run("<w:t>Before</w:t>") + word_text_box(paragraph("In the box") + paragraph("second line"))
                    + run("<w:t>after.</w:t>") + "</w:p>",
                "Before\nIn the box\nsecond line\nafter.\n" },
            { "text boxes alone in their paragraphs, as on a flyer",
                "<w:p>" + word_text_box(paragraph("Summer fair")) + "</w:p><w:p>" + word_text_box(paragraph("Saturday"))
                    + word_text_box(paragraph("at noon")) + "</w:p>" + paragraph("Bring a friend"),
                "Summer fair\nSaturday\nat noon\nBring a friend\n" },
            { "of the alternatives the first choice is read; the fallback only when there is no choice",
                "<w:p>" + word_text_box(paragraph("new box"), paragraph("old box"))
                    + run("<mc:AlternateContent><mc:Fallback><w:pict><v:shape><v:textbox><w:txbxContent>"
                        + paragraph("fallback only") + "</w:txbxContent></v:textbox></v:shape></w:pict></mc:Fallback>"
                        + "</mc:AlternateContent>")
                    + "</w:p>",
                "new box\nfallback only\n" },
            { "alternatives around paragraphs or runs are read once as well",
                "<mc:AlternateContent><mc:Choice Requires=\"w14\">" + paragraph("Tide table")
                    + "</mc:Choice><mc:Fallback>" + paragraph("Tide table") + "</mc:Fallback></mc:AlternateContent>"
                    + "<w:p><mc:AlternateContent><mc:Choice Requires=\"w14\">" + run("<w:t>High water</w:t>")
                    + "</mc:Choice><mc:Fallback>" + run("<w:t>High water</w:t>")
                    + "</mc:Fallback></mc:AlternateContent>" + "</w:p>",
                "Tide table\nHigh water\n" },
            { "a shape without alternatives and an old file's box are read; a picture's title and description are not",
                "<w:p>"
                    + run(
                        R"(<w:drawing><wp:inline><wp:docPr id="2" name="Heron" title="Heron" descr="A heron"/>)"
                        R"(<a:graphic><a:graphicData><pic:pic><pic:nvPicPr><pic:cNvPr id="2" name="Heron" )"
                        R"(descr="A heron"/></pic:nvPicPr></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing>)")
                    + run("<w:drawing><wp:anchor><a:graphic><a:graphicData><wpg:wgp><wps:wsp><wps:txbx><w:txbxContent>"
                        + paragraph("grouped shape")
                        + "</w:txbxContent></wps:txbx></wps:wsp></wpg:wgp></a:graphicData></a:graphic></wp:anchor>"
                          "</w:drawing>")
                    + run(R"(<w:pict><v:shape><v:imagedata o:title="picture title"/><v:textbox><w:txbxContent>)"
                        + paragraph("old file's box") + "</w:txbxContent></v:textbox></v:shape></w:pict>")
                    + "</w:p>",
                "grouped shape\nold file's box\n" },
            { "a text box in a table cell stays in its cell; a table in a text box is read as a table",
                table(
                    row({ "<w:p>" + run("<w:t>Tide clerk</w:t>") + word_text_box(paragraph("01632 960 123")) + "</w:p>",
                        paragraph("Open daily") }))
                    + "<w:p>"
                    + word_text_box(table(
                        row({ paragraph("High"), paragraph("6:00") }) + row({ paragraph("Low"), paragraph("12:10") })))
                    + "</w:p>",
                "Tide clerk\n01632 960 123\tOpen daily\nHigh\t6:00\nLow\t12:10\n" },
            { "a text box inside a text box",
                "<w:p>" + word_text_box(paragraph("outer") + "<w:p>" + word_text_box(paragraph("inner")) + "</w:p>")
                    + run("<w:t>host</w:t>") + "</w:p>",
                "outer\ninner\nhost\n" },
            { "a text box in deleted text or in field instructions stays out",
                "<w:p>" + run(R"(<w:t xml:space="preserve">Kept </w:t>)")
                    + deleted(word_text_box(paragraph("deleted box"))) + field_mark("begin")
                    + run("<w:instrText>PAGE</w:instrText>") + word_text_box(paragraph("box in the instructions"))
                    + field_mark("separate") + run("<w:t>7</w:t>") + field_mark("end") + "</w:p>",
                "Kept 7\n" },
        };
        expect_body_texts(cases);
    }

    // A soft hyphen vanishes without a space, so "estu" and "ary." join to one word. A hyphen
    // element follows the visibility of its surroundings: dropped in the field's instructions and
    // in the deletion, kept in the result, which leaves "2-b".
    TEST(DocxText, NonBreakingHyphensAreHyphensAndSoftHyphensNothing)
    {
        // An ordinary hyphen rather than U+2011, which looks the same: a search typed with the keyboard's hyphen
        // then finds the word.
        const BodyCase cases[] = {
            { "hyphens in running text",
                "<w:p>"
                    + run("<w:t>A long</w:t><w:noBreakHyphen/><w:t>standing survey of the estu</w:t><w:softHyphen/>"
                          "<w:t>ary.</w:t>")
                    + "</w:p>",
                "A long-standing survey of the estuary.\n" },
            { "hyphens inside field instructions and deleted text give nothing",
                "<w:p>" + field_mark("begin") + run("<w:instrText>SEQ</w:instrText><w:noBreakHyphen/>")
                    + field_mark("separate") + run("<w:t>2</w:t><w:noBreakHyphen/><w:t>b</w:t>") + field_mark("end")
                    + deleted(run("<w:noBreakHyphen/>")) + "</w:p>",
                "2-b\n" },
        };
        expect_body_texts(cases);
    }

    // Deleting text hides it but must not hide the field marks in it from the reader's
    // bookkeeping. If the deleted separate and end marks were simply skipped, the instructions
    // would seem to go on and swallow what follows, such as " follows." after "Plate".
    TEST(DocxText, FieldsWhoseClosingMarksAreDeletedOrMissingEndWithoutHidingTheTextAfterThem)
    {
        // The nested case needs the marks to pair up: the deleted begin and end belong to the
        // inner field, and the outer one stays in its instructions until its own separate mark, so
        // only "yes" appears. Where no closing mark exists, the paragraph's end is the limit: "not
        // shown" is hidden, but "High water 6:00" is read.
        const BodyCase cases[] = {
            { "the separate and end marks in a tracked deletion",
                "<w:p>" + run(R"(<w:t xml:space="preserve">Census of the estuary, page </w:t>)") + field_mark("begin")
                    + run("<w:instrText>PAGE</w:instrText>")
                    + deleted(field_mark("separate") + run("<w:delText>1</w:delText>") + field_mark("end")) + "</w:p>"
                    + paragraph("Tidal flats") + paragraph("Salt marsh"),
                "Census of the estuary, page \nTidal flats\nSalt marsh\n" },
            { "the end mark moved away, the text after it in the same paragraph",
                "<w:p>" + run("<w:t>Plate</w:t>") + field_mark("begin") + run("<w:instrText>SEQ Plate</w:instrText>")
                    + R"(<w:moveFrom w:id="3" w:author="A">)" + field_mark("separate") + run("<w:t>2</w:t>")
                    + field_mark("end") + "</w:moveFrom>" + run(R"(<w:t xml:space="preserve"> follows.</w:t>)")
                    + "</w:p>",
                "Plate follows.\n" },
            { "a whole field deleted, nested in a kept one",
                "<w:p>" + field_mark("begin") + run("<w:instrText>IF </w:instrText>")
                    + deleted(field_mark("begin") + run("<w:instrText>PAGE</w:instrText>") + field_mark("separate")
                        + run("<w:delText>1</w:delText>") + field_mark("end"))
                    + run(R"(<w:instrText xml:space="preserve">1 = 1 "yes"</w:instrText>)") + field_mark("separate")
                    + run("<w:t>yes</w:t>") + field_mark("end") + "</w:p>",
                "yes\n" },
            { "a damaged file that never closes a field: its instructions end with their paragraph",
                "<w:p>" + run(R"(<w:t xml:space="preserve">Tide table </w:t>)") + field_mark("begin")
                    + run("<w:instrText>TIME</w:instrText><w:t>not shown</w:t>") + "</w:p>"
                    + paragraph("High water 6:00") + paragraph("Low water 12:10"),
                "Tide table \nHigh water 6:00\nLow water 12:10\n" },
            { "a field never closed in a table cell",
                table(row({ "<w:p>" + run("<w:t>a</w:t>") + field_mark("begin") + run("<w:instrText>DATE</w:instrText>")
                        + "</w:p>",
                    paragraph("b") }))
                    + paragraph("c"),
                "a\tb\nc\n" },
            { "instructions that run on into the next paragraph keep their end mark",
                "<w:p>" + run(R"(<w:t xml:space="preserve">See </w:t>)") + field_mark("begin")
                    + run("<w:instrText>REF fig2</w:instrText>") + "</w:p><w:p>"
                    + run(R"(<w:instrText xml:space="preserve"> \h</w:instrText>)") + field_mark("separate")
                    + run("<w:t>Figure 2</w:t>") + field_mark("end") + run(R"(<w:t xml:space="preserve"> below.</w:t>)")
                    + "</w:p>" + paragraph("Next"),
                "See \nFigure 2 below.\nNext\n" },
        };
        // The last case is the counterpart to the unclosed field: its separate and end marks do
        // arrive, one paragraph late. They must not disturb the text around them, so both "Figure
        // 2" and " below." are read.
        expect_body_texts(cases);
    }

    // A reader that called itself once per level would use a stack frame for each of these
    // elements and crash the test program instead of failing one test.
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
        // A tenth of the depth, 10000 tables, but each adds a table, a row and a cell, so the
        // paragraph lies 30000 elements below the body.
        std::string tables;
        for (int i = 0; i < DEPTH / 10; ++i)
            tables += "<w:tbl><w:tr><w:tc>";
        tables += paragraph("bottom");
        for (int i = 0; i < DEPTH / 10; ++i)
            tables += "</w:tc></w:tr></w:tbl>";
        ScratchDir dir;
        const auto text = extract_docx_text(dir.write("deep.docx", word_package("<w:p>" + links + "</w:p>" + tables)));
        ASSERT_TRUE(text) << text.error();
        // The 10000 rows that end after "bottom" give one newline between them, because a nested
        // row's newline is dropped at the end of the cell around it. Adding one per level would
        // give thousands of blank lines.
        EXPECT_EQ(*text, "deep link\nbottom\n");
    }

    TEST(DocxText, TextBoxesNestedFarDeeperThanAnyWriterGoesAreReadWithoutExhaustingTheStack)
    {
        // Each box holds the next in its first choice, and an old-style copy of itself in its fallback.
        constexpr int DEPTH = 20000;
        // Opens eleven elements per box and leaves them open, so 20000 boxes nest 220000 elements
        // deep. The closing string below has to end them in reverse order.
        const std::string open = R"(<w:p><w:r><mc:AlternateContent><mc:Choice Requires="wps"><w:drawing><wp:anchor>)"
                                 R"(<a:graphic><a:graphicData><wps:wsp><wps:txbx><w:txbxContent>)";
        // The fallback comes after the choice is closed, so it is met on the way out, once per
        // level. None of these copies may be read, which is why "fallback" is missing from the
        // expected text.
        const std::string close = "</w:txbxContent></wps:txbx></wps:wsp></a:graphicData></a:graphic></wp:anchor>"
                                  "</w:drawing></mc:Choice><mc:Fallback><w:pict><v:shape><v:textbox><w:txbxContent>"
            + paragraph("fallback") + "</w:txbxContent></v:textbox></v:shape></w:pict></mc:Fallback>"
            + "</mc:AlternateContent></w:r></w:p>";
        std::string body;
        // Reserves the full size up front so that the appends need not copy a growing string of
        // many megabytes. The extra 100 bytes cover the innermost paragraph, which takes 60.
        body.reserve(DEPTH * (open.size() + close.size()) + 100);
        for (int i = 0; i < DEPTH; ++i)
            body += open;
        body += paragraph("bottom");
        for (int i = 0; i < DEPTH; ++i)
            body += close;
        ScratchDir dir;
        // The paragraph after the boxes shows that reading goes on normally once all levels are
        // closed and that no level left the reader in a skipping state.
        const auto text = extract_docx_text(dir.write("deep.docx", word_package(body + paragraph("after"))));
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, "bottom\nafter\n");
    }

    // The contents decide, not the file name: the .docx ending does not help plain text. The
    // message is a fixed prefix followed by the reason.
    TEST(DocxText, FileThatIsNotAZipPackageGivesTheReadersError)
    {
        ScratchDir dir;
        const auto text = extract_docx_text(dir.write("fake.docx", "This is plain text with a .docx name.\n"));
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), "Invalid .docx file: Not a zip archive");
    }

    // A spreadsheet is a proper zip archive, so it gets past the check that stops plain text and
    // fails on what the package holds. Only the prefix is compared, which leaves the wording of
    // the reason free.
    TEST(DocxText, ZipPackageWithoutADocumentPartGivesTheReadersError)
    {
        ScratchDir dir;
        const auto text = extract_docx_text(dir.write("book.docx", fixture_bytes("openpyxl.xlsx")));
        ASSERT_FALSE(text);
        EXPECT_TRUE(text.error().starts_with("Invalid .docx file: ")) << text.error();
    }

    // When the file itself cannot be read, the system's message comes back without the "Invalid
    // .docx file" prefix, since nothing is known about the contents. The numbers are Linux error
    // codes.
    TEST(DocxText, UnreadableFileGivesTheSystemsErrorText)
    {
        const auto missing = extract_docx_text("/nonexistent/kestrune/report.docx");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

        ScratchDir dir;
        // An empty name gives the scratch folder itself. On Linux a folder can be opened for
        // reading and fails only at the read, so this covers a later step than the missing file
        // does.
        const auto folder = extract_docx_text(dir.path(""));
        ASSERT_FALSE(folder);
        EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
    }

} // namespace
} // namespace kestrune
