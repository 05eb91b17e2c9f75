/*
 * Checks the Markdown converters from both ends. The HTML half compares markdown_to_html with
 * fixed pages and then with the library renderer's output, on listed cases and on thousands of
 * generated ones. The Word half tests the line rules alone first, then writes real files from one
 * shared case table and reads them back in three ways: through libzip and pugixml, LibreOffice and
 * pandoc. The table carries the expected paragraphs, and the tests adjust them to what the reading
 * program can show. The last tests turn to existing files, unwritable paths and relative paths.
 */
#include "tools/converter_tools.hpp"
#include "tools/docx_writer.hpp"

#include "tools/external_program.hpp"

#include "core/json_value.hpp"
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <zip.h>

namespace kestrune {
namespace {

    namespace fs = std::filesystem;
    using nlohmann::json;
    using testing::read_bytes;
    using testing::run_program;
    using testing::write_bytes;
    using namespace std::string_literals;

    // U+30FB, a middle dot, and a space: what a list marker turns into in the Word output. A
    // std::string, so that + joins it to the literals in the tables.
    const std::string BULLET = "\u30FB ";

    // ---- Markdown to HTML ----

    std::string html_of(const std::string& markdown)
    {
        return markdown_to_html(markdown)["html"].get<std::string>();
    }

    TEST(MarkdownToHtml, RendersCommonMarkWithoutExtensions)
    {
        struct Case {
            std::string markdown;
            std::string html;
        };
        // Empty input gives an empty page with no paragraph around it. The straight quotes and the
        // double hyphen in the last row come out as typed apart from escaping, so smart
        // punctuation must stay off.
        const std::vector<Case> cases {
            { "*word*", "<p><em>word</em></p>\n" },
            { "", "" },
            { "# Title\n\ntext with `code`", "<h1>Title</h1>\n<p>text with <code>code</code></p>\n" },
            { "- one\n- two", "<ul>\n<li>one</li>\n<li>two</li>\n</ul>\n" },
            // Tables, strikethrough, task lists and bare addresses are extensions: they stay text.
            { "| a | b |\n|---|---|\n| 1 | 2 |", "<p>| a | b |\n|---|---|\n| 1 | 2 |</p>\n" },
            { "~~gone~~", "<p>~~gone~~</p>\n" },
            { "- [ ] task", "<ul>\n<li>[ ] task</li>\n</ul>\n" },
            { "see www.example.com", "<p>see www.example.com</p>\n" },
            { "a \"quote\" -- here", "<p>a &quot;quote&quot; -- here</p>\n" },
        };
        for (const auto& c : cases)
            EXPECT_EQ(html_of(c.markdown), c.html) << c.markdown;
    }

    TEST(MarkdownToHtml, ShowsHtmlInTheMarkdownAsEscapedText)
    {
        struct Case {
            std::string markdown;
            std::string html;
        };
        // Raw HTML within a line stays inside its paragraph; an HTML block gets no paragraph
        // around it and keeps its own line breaks. In both the tags must come out as text, with
        // double quotes escaped too.
        const std::vector<Case> cases {
            { "a <b>bold</b> c", "<p>a &lt;b&gt;bold&lt;/b&gt; c</p>\n" },
            { "<div onclick=\"x()\">\nblock\n</div>", "&lt;div onclick=&quot;x()&quot;&gt;\nblock\n&lt;/div&gt;\n" },
            { "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;\n" },
            { "text <img src=x onerror=alert(1)> more", "<p>text &lt;img src=x onerror=alert(1)&gt; more</p>\n" },
            { "> <!-- note -->", "<blockquote>\n&lt;!-- note --&gt;\n</blockquote>\n" },
        };
        for (const auto& c : cases)
            EXPECT_EQ(html_of(c.markdown), c.html) << c.markdown;
    }

    TEST(MarkdownToHtml, KeepsOnlyAllowedSchemesInLinksAndImages)
    {
        struct Case {
            std::string url;
            bool link_kept;
            bool image_kept;
        };
        // The part before the first colon is matched without regard to case, and a scheme outside
        // the list empties the address. So "localhost:8080/x" is dropped, as it reads as the
        // scheme "localhost". In "a/b:c" a slash comes before the colon, and "1http:x" begins with
        // a digit, so neither has a scheme and both stay.
        const std::vector<Case> cases {
            { "http://example.com/a", true, true },
            { "https://example.com/a?b=c#d", true, true },
            { "HTTPS://EXAMPLE.COM", true, true },
            { "irc://irc.example.net/room", true, false },
            { "ircs://irc.example.net/room", true, false },
            { "mailto:someone@example.com", true, false },
            { "xmpp:someone@example.com", true, false },
            { "javascript:alert(1)", false, false },
            { "JavaScript:alert(1)", false, false },
            { "vbscript:msgbox", false, false },
            { "data:image/png;base64,AAAA", false, false },
            { "file:///etc/passwd", false, false },
            { "ftp://example.com/file", false, false },
            { "tel:+81312345678", false, false },
            { "localhost:8080/x", false, false },
            // No scheme: written unchanged.
            { "page.html", true, true },
            { "/docs/index.html", true, true },
            { "#section", true, true },
            { "?q=1", true, true },
            { "//example.com/x", true, true },
            { "a/b:c", true, true },
            { "1http:x", true, true },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.url);
            const std::string link = html_of("[label](<" + c.url + ">)");
            const std::string image = html_of("![alt](<" + c.url + ">)");
            // A kept address must leave no empty href anywhere. For a dropped one the first href
            // must itself be the empty one: with the paragraph and anchor tags opening the page,
            // both searches give position 6. The image check works the same way with src.
            EXPECT_EQ(link.find("href=\"\""), c.link_kept ? std::string::npos : link.find("href=")) << link;
            EXPECT_EQ(image.find("src=\"\""), c.image_kept ? std::string::npos : image.find("src=")) << image;
            EXPECT_NE(link.find(">label</a>"), std::string::npos) << link;
        }
        // The scheme is judged on the address as decoded, not as typed.
        EXPECT_EQ(html_of("[x](javascript&#58;alert(1))"), "<p><a href=\"\">x</a></p>\n");
        EXPECT_EQ(html_of("<javascript:alert(1)>"), "<p><a href=\"\">javascript:alert(1)</a></p>\n");
        EXPECT_EQ(html_of("<https://example.com>"), "<p><a href=\"https://example.com\">https://example.com</a></p>\n");
        EXPECT_EQ(html_of("[x](page.html \"Title\")"), "<p><a href=\"page.html\" title=\"Title\">x</a></p>\n");
    }

    TEST(MarkdownToHtml, AnyBytesGiveValidText)
    {
        // The s suffix keeps the text going past the nul, where a plain literal would end. The two
        // invalid bytes and the nul each give one U+FFFD, and the paragraph goes on after them.
        const auto result = markdown_to_html("bad \xff\xfe bytes and a \0 nul"s);
        EXPECT_EQ(result.dump(), "{\"html\":\"<p>bad \uFFFD\uFFFD bytes and a \uFFFD nul</p>\\n\"}");
    }

    // The page is written by a walk of our own; the library's renderer over the tree made safe node by node is
    // the reference, byte for byte. The cases reach every kind of node and each place where the two could part:
    // a title absent or empty, every ASCII byte in an address, an image's description, list tightness and
    // numbering, fence info, raw HTML at the edges of the page.
    TEST(MarkdownToHtml, WritesTheLibraryRenderersPage)
    {
        // The nul case states its length, 13, so the text after the nul is included.
        const std::vector<std::string> cases {
            "",
            "plain",
            "# h1\n## h2\n###### h6\nSetext\n===\nunder\n---",
            "*e* **s** ***both*** _u_ __uu__ `code` ``a ` b`` line  \nbreak\\\nhard\nsoft",
            "> quote\n> > nested\n>\n> - in list",
            "- tight\n- list\n\n1. loose\n\n2. list\n\n0. zero\n\n7) seven\n8) eight\n\n123456789. big",
            "- a\n  - b\n    1. c\n\n      para\n- \n-\n  after empty item",
            "```\nno info\n```\n```py extra words\nx < y && \"q\"\n```\n~~~a\fb\nff\n~~~\n```a\\<b &amp;\n```\n"
            "    indented <code>",
            "***\n---\n___\n* * *",
            "[none](/u) [empty](/u \"\") [empty2](/u '') [empty3](/u ()) [t](/u \"a & <b> \\\"c\\\"\")",
            "[ref] [empty ref] ![img ref]\n\n[ref]: /r \"T\"\n[empty ref]: /e \"\"\n[img ref]: http://i/x.png",
            "[all](<!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~ end>) [uni](https://e.org/ü日本)",
            "![alt *em* `c` <b>raw</b> ![inner](http://x/i.png \"it\") [link](/l)\nnext  \nline](http://x/o.png "
            "\"ot\")",
            "![](data:image/png;base64,AAAA) ![a](javascript:x) [a](javascript:x \"t\") <javascript:x> <a@b.c>",
            "<div>\nblock\n</div>\n\npara <span class=\"x\">inline</span> <!-- c --> <?p?> <![CDATA[d]]>",
            "- <div>in item</div>\n- x\n\n> <p>in quote\n\n<pre>\nlast",
            "&amp; &lt; &copy; &#35; &#x3A; &bogus; \\* \\< \\& a'b/c \"d\"",
            "bad \xff\xfe bytes\r\nCR LF\rCR",
            std::string("nul \0 in text", 13),
        };
        for (const auto& markdown : cases)
            EXPECT_EQ(html_of(markdown), markdown_to_html_by_library_renderer(markdown)) << markdown;

        // Pieces of every construct, stuck together at random (fixed seed): the joins make the odd cases no
        // table lists (a fence inside a link's text, an entity inside an address, a list inside a quote).
        const std::vector<std::string> pieces { "# ", "\n", "\n\n", "\r\n", "    ", "\t", "- ", "* ", "1. ", "7) ",
            "> ", "```", "~~~", "```x y", "`", "*", "**", "_", "[", "]", "(", ")", "![", "](", "<", ">", "<div>",
            "</div>", "<span a=\"b\">", "<!-- c -->", "<http://a.b/c?d=e&f='g'>", "<a@b.c>", "javascript:x",
            "http://x/~y z", "https://e.org/ü", "irc://x", "/rel", "\"t\"", "''", "()", "[r]", "[r]: /u \"t\"\n",
            "[e]: /u ''\n", "[e]", "&#58;", "&amp;", "\\", "word ", "é", "\xff", "---\n", "===\n", "  \n", "'", "&",
            "%" };
        // A small generator kept in the test: unsigned arithmetic wraps at 2^32, so the sequence
        // is the same in each run. The shift drops the low bits, which repeat after short periods.
        // From state 19 the first step gives 1045530198, shifted 4084102; modulo 24 that is 22, so
        // the first document has 23 pieces.
        std::uint32_t state = 19;
        const auto next = [&state] {
            state = state * 1664525U + 1013904223U;
            return state >> 8;
        };
        for (int i = 0; i < 3000; ++i) {
            std::string markdown;
            for (std::uint32_t n = 1 + next() % 24; n > 0; --n)
                markdown += pieces[next() % pieces.size()];
            ASSERT_EQ(html_of(markdown), markdown_to_html_by_library_renderer(markdown)) << markdown;
        }
    }

    // ---- Markdown to Word ----

    TEST(ConverterToolDefinitions, DescribeBothToolsToTheModel)
    {
        // The raw string part with the x delimiter holds a closing parenthesis followed by a
        // quote, after "summary.docx", which would end a part written with the plain delimiter.
        EXPECT_EQ(converter_tool_definitions().dump(),
            R"([{"description":"Convert Markdown text to HTML string.","input_schema":{"properties":)"
            R"({"markdown":{"type":"string"}},"required":["markdown"],"type":"object"},)"
            R"("name":"convert_markdown_to_html"},)"
            R"({"description":"Save Markdown text as a Microsoft Word (.docx) file.","input_schema":{"properties":)"
            R"({"markdown":{"description":"Markdown content to convert","type":"string"},)"
            R"x("path":{"description":"Absolute path to save the file (e.g., /home/user/Documents/summary.docx)",)x"
            R"("type":"string"}},"required":["path","markdown"],"type":"object"},"name":"save_as_docx"}])");
    }

    TEST(DocxParagraphs, FollowTheLineRules)
    {
        struct Case {
            std::string markdown;
            std::vector<std::string> paragraphs;
        };
        // A leading "# " or "## " is cut off and "- " or "* " becomes the bullet, just once per
        // line and only at its very start: "# # nested" keeps "# nested", and "  # x" is left
        // alone. The marker needs its space, so "#a" stays, while "# " with nothing after it still
        // gives an empty paragraph. Lines of white space alone vanish, the ideographic space
        // included. A carriage return belongs to the line end just before a line feed; elsewhere
        // it remains in the text.
        const std::vector<Case> cases {
            { "# Title\r\n## Part\r\n- one\r\n* two\r\n\r\nplain  ",
                { "Title", "Part", BULLET + "one", BULLET + "two", "plain  " } },
            { "# \n## \n- \n", { "", "", BULLET } },
            { "   \n\u3000\n\t \u00A0\u2003\n  # x\n", { "  # x" } },
            { "#\n##\n#a\n-a\n+ word\n", { "#", "##", "#a", "-a", "+ word" } },
            { "### Deep\n# # nested\n1. First\n> quote\n**bold** [link](http://x)\n```\n| a | b |\n",
                { "### Deep", "# nested", "1. First", "> quote", "**bold** [link](http://x)", "```", "| a | b |" } },
            { "line\n\n\nnext\n", { "line", "next" } },
            { "no final newline", { "no final newline" } },
            { "lone\rcarriage\r", { "lone\rcarriage\r" } },
            { "ends with a newline\n", { "ends with a newline" } },
            { "", {} },
            { "\n\n", {} },
        };
        for (const auto& c : cases)
            EXPECT_EQ(docx_paragraphs_from_markdown(c.markdown), c.paragraphs) << json(c.markdown).dump();
    }

    // Returns one member's bytes and, when names is given, lists the members in archive order.
    // Problems are reported with ADD_FAILURE because ASSERT macros need a function returning void;
    // the caller then goes on with an empty string.
    std::string zip_member(const fs::path& archive, const char* name, std::vector<std::string>* names = nullptr)
    {
        int error = 0;
        // ZIP_CHECKCONS adds libzip's stricter consistency checks, so an archive whose headers
        // disagree fails to open here.
        zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
        if (zip == nullptr) {
            ADD_FAILURE() << "not a readable ZIP archive: " << archive << " (libzip error " << error << ")";
            return {};
        }
        if (names != nullptr) {
            for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i)
                names->push_back(zip_get_name(zip, static_cast<zip_uint64_t>(i), 0));
        }
        std::string content;
        if (zip_file_t* file = zip_fopen(zip, name, 0)) {
            char buffer[65536];
            zip_int64_t n;
            // zip_fread gives 0 at the end and -1 on an error. Testing for more than 0 stops at
            // both, and keeps the cast below from turning -1 into a huge length.
            while ((n = zip_fread(file, buffer, sizeof buffer)) > 0)
                content.append(buffer, static_cast<std::size_t>(n));
            zip_fclose(file);
        } else {
            ADD_FAILURE() << name << " missing from " << archive;
        }
        zip_close(zip);
        return content;
    }

    // The body's paragraphs as Word would show them: text pieces, tabs and line breaks (as "\r"), in order.
    // Fails the test when a paragraph carries anything but one plain run.
    std::vector<std::string> body_paragraphs(const std::string& document_xml)
    {
        pugi::xml_document document;
        // pugixml drops text made of white space alone unless parse_ws_pcdata is set; without it a
        // piece holding just spaces would be lost from the paragraph. The encoding is stated so
        // that it is not guessed.
        const auto parsed = document.load_buffer(
            document_xml.data(), document_xml.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
        EXPECT_TRUE(parsed) << parsed.description();
        std::vector<std::string> paragraphs;
        for (const auto& paragraph : document.child("w:document").child("w:body").children("w:p")) {
            std::string text;
            int runs = 0;
            // Counts any child as a run, after checking its name. A paragraph with properties or
            // split text therefore fails, and an empty paragraph must still carry its one run, as
            // the check after the loop asks for exactly 1.
            for (const auto& child : paragraph.children()) {
                EXPECT_STREQ(child.name(), "w:r") << "only a run belongs in a paragraph";
                ++runs;
                for (const auto& part : child.children()) {
                    const std::string kind = part.name();
                    if (kind == "w:t")
                        text += part.text().get();
                    else if (kind == "w:tab")
                        text += '\t';
                    else if (kind == "w:br")
                        text += '\r';
                    else
                        ADD_FAILURE() << "unexpected run content " << kind;
                }
            }
            EXPECT_EQ(runs, 1);
            paragraphs.push_back(text);
        }
        return paragraphs;
    }

    // Markdown inputs, the paragraphs Word shows for them, and the lines a plain-text export gives back.
    struct DocxCase {
        // Also the file name without its extension, so names must differ within the table.
        std::string name;
        std::string markdown;
        std::vector<std::string> paragraphs;
    };

    const std::vector<DocxCase>& docx_cases()
    {
        // The controls row expects characters XML 1.0 forbids, U+FFFF among them (the bytes EF BF
        // BF), to vanish without a substitute, whereas an invalid byte becomes U+FFFD. In the
        // markup row the ampersand entity is text as typed: it must come back as five characters,
        // not as one.
        static const std::vector<DocxCase> cases {
            { "rules", "# Title\r\n## Part\r\n- one\r\n* two\r\n\r\nplain  ",
                { "Title", "Part", BULLET + "one", BULLET + "two", "plain  " } },
            { "markup", "Fish & chips <b>not bold</b> a>b \"q\" 'a' &amp; ]]>\n",
                { "Fish & chips <b>not bold</b> a>b \"q\" 'a' &amp; ]]>" } },
            { "controls", "nul\0 bell\x07 vt\x0b ff\x0c esc\x1b end\n"s + "last\xef\xbf\xbf!\n",
                { "nul bell vt ff esc end", "last!" } },
            { "japanese", "# 日本語の見出し\n- 箇条書きの項目\n本文です。\u3000全角スペース\n",
                { "日本語の見出し", BULLET + "箇条書きの項目", "本文です。\u3000全角スペース" } },
            { "spacing", "  indented\n\ttabbed\there\n\n   \ntrailing  \n",
                { "  indented", "\ttabbed\there", "trailing  " } },
            { "empty-marks", "# \n## \n- \n", { "", "", BULLET } },
            { "invalid-utf8", "bad \xff byte\n", { "bad \uFFFD byte" } },
            { "lone-cr", "first\rsecond\n", { "first\rsecond" } },
            { "empty", "", {} },
        };
        return cases;
    }

    class MarkdownToDocxTest : public testing::TempFolderTest {
    protected:
        fs::path write_case(const DocxCase& c)
        {
            const auto path = m_dir / (c.name + ".docx");
            const auto result = markdown_to_docx(path.string(), c.markdown);
            EXPECT_TRUE(result) << c.name << ": " << result.error();
            return path;
        }
    };

    TEST_F(MarkdownToDocxTest, WritesOnePlainParagraphPerKeptLine)
    {
        for (const auto& c : docx_cases()) {
            SCOPED_TRACE(c.name);
            const auto path = m_dir / (c.name + ".docx");
            const auto result = markdown_to_docx(path.string(), c.markdown);
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result,
                (json { { "message", "Markdown converted to Docx and saved." }, { "path", path.string() },
                    { "status", "success" } }));
            std::vector<std::string> parts;
            const auto document = zip_member(path, "word/document.xml", &parts);
            // The package has exactly these three parts, in this order; there is no styles or
            // numbering part for a heading or list to refer to.
            EXPECT_EQ(parts, (std::vector<std::string> { "[Content_Types].xml", "_rels/.rels", "word/document.xml" }));
            EXPECT_EQ(body_paragraphs(document), c.paragraphs);
        }
    }

    // LibreOffice opens each document and exports its text: one line per paragraph.
    TEST_F(MarkdownToDocxTest, LibreOfficeReadsTheParagraphsBack)
    {
        // A profile of its own under m_dir keeps the run apart from the user's settings and from a
        // LibreOffice that is already open. The files all go into one command, so the program
        // starts once instead of once per case.
        std::vector<std::string> command { "soffice", "-env:UserInstallation=file://" + (m_dir / "profile").string(),
            "--headless", "--convert-to", "txt:Text (encoded):UTF8", "--outdir", (m_dir / "text").string() };
        for (const auto& c : docx_cases())
            command.push_back(write_case(c).string());
        const auto converted = run_program(command);
        ASSERT_EQ(converted.exit_code, 0) << converted.out << converted.err;

        for (const auto& c : docx_cases()) {
            SCOPED_TRACE(c.name);
            std::string text = read_bytes(m_dir / "text" / (c.name + ".txt"));
            ASSERT_FALSE(text.empty() && !c.paragraphs.empty()) << "LibreOffice produced no text";
            if (text.starts_with("\xEF\xBB\xBF"))
                text.erase(0, 3);
            // Writer always shows at least one paragraph, so an empty document reads as one empty line.
            std::string expected = c.paragraphs.empty() ? "\n" : "";
            for (const auto& paragraph : c.paragraphs) {
                std::string line = paragraph;
                // A carriage return inside a line is a line break inside the paragraph.
                std::replace(line.begin(), line.end(), '\r', '\n');
                expected += line + "\n";
            }
            EXPECT_EQ(text, expected);
        }
    }

    // pandoc's JSON gives an inline as its type "t" and content "c"; white space has a type and no
    // content. Any other type, such as Strong or Link, means that markup reached the document as
    // formatting, and fails the test.
    std::string pandoc_inline_text(const json& inlines)
    {
        std::string text;
        for (const auto& item : inlines) {
            const std::string type = item["t"];
            if (type == "Str")
                text += item["c"].get<std::string>();
            else if (type == "Space" || type == "SoftBreak" || type == "LineBreak")
                text += " ";
            else
                ADD_FAILURE() << "unexpected formatting from pandoc: " << item.dump();
        }
        return text;
    }

    // White space is held back and written as one space when the next other character comes, so a
    // trailing run is never written; a leading run is dropped because out is still empty.
    // "\ttabbed\there" becomes "tabbed here". Only the four ASCII characters count, so an
    // ideographic space stays.
    std::string collapse_space(const std::string& text)
    {
        std::string out;
        bool space = false;
        for (char c : text) {
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                space = !out.empty();
                continue;
            }
            if (space)
                out += ' ';
            space = false;
            out += c;
        }
        return out;
    }

    // pandoc reads each document into its own model: the same paragraphs, its white space folded.
    TEST_F(MarkdownToDocxTest, PandocReadsTheParagraphsBack)
    {
        for (const auto& c : docx_cases()) {
            SCOPED_TRACE(c.name);
            const auto path = write_case(c);
            const auto read = run_program({ "pandoc", "--from", "docx", "--to", "json", path.string() });
            ASSERT_EQ(read.exit_code, 0) << read.err;
            const json document = json::parse(read.out);
            std::vector<std::string> paragraphs;
            for (const auto& block : document["blocks"]) {
                // A heading or a list would arrive as another block type, so the marks in the
                // Markdown must have ended up as ordinary paragraphs.
                ASSERT_TRUE(block["t"] == "Para" || block["t"] == "Plain") << block.dump();
                paragraphs.push_back(collapse_space(pandoc_inline_text(block["c"])));
            }
            // pandoc leaves out empty paragraphs, so the expected side drops them once folded. The
            // empty-marks case, two empty paragraphs and a bullet, comes down to the bullet alone,
            // without its trailing space.
            std::vector<std::string> expected;
            for (const auto& paragraph : c.paragraphs)
                if (auto folded = collapse_space(paragraph); !folded.empty())
                    expected.push_back(folded);
            EXPECT_EQ(paragraphs, expected);
        }
    }

    TEST_F(MarkdownToDocxTest, ReplacesAnExistingFileWhole)
    {
        const auto path = m_dir / "report.docx";
        // Longer than the new document, so any of the old bytes left behind would show in the
        // comparison.
        write_bytes(path, std::string(200'000, 'x'));
        ASSERT_TRUE(markdown_to_docx(path.string(), "# New\n"));
        // This holds only while build_docx_package gives the same bytes for the same paragraphs,
        // with no current time in them.
        EXPECT_EQ(read_bytes(path), build_docx_package({ "New" }).value());
    }

    TEST_F(MarkdownToDocxTest, UnwritablePathsFailWithTheSystemsTextAndLeaveNoFile)
    {
        // A folder in the place of the file: opening it for writing fails with error 21, and it
        // must stay empty.
        fs::create_directories(m_dir / "folder.docx");
        struct Case {
            fs::path path;
            std::string error;
        };
        const std::vector<Case> cases {
            { m_dir / "missing" / "out.docx", "No such file or directory (os error 2)" },
            { m_dir / "folder.docx", "Is a directory (os error 21)" },
            { "", "No such file or directory (os error 2)" },
        };
        for (const auto& c : cases) {
            const auto result = markdown_to_docx(c.path.string(), "# Title\n");
            ASSERT_FALSE(result) << c.path;
            EXPECT_EQ(result.error(), c.error);
        }
        EXPECT_FALSE(fs::exists(m_dir / "missing"));
        EXPECT_TRUE(fs::is_empty(m_dir / "folder.docx"));
        // A device that takes nothing: the file opens, the write fails.
        const auto full = markdown_to_docx("/dev/full", "text");
        ASSERT_FALSE(full);
        // The prefix marks a failure after opening; the errors above, from opening, have none.
        EXPECT_EQ(full.error(), "i/o error: No space left on device (os error 28)");
    }

    TEST_F(MarkdownToDocxTest, RelativePathIsTakenFromTheWorkingFolderAndEchoedAsGiven)
    {
        // The working folder belongs to the whole process. It is put back right after each call,
        // before any ASSERT, since a failed ASSERT leaves the test at once and would pass the
        // changed folder on to later tests.
        const auto previous = fs::current_path();
        fs::current_path(m_dir);
        const auto result = markdown_to_docx("./sub/../notes.docx", "text");
        fs::current_path(previous);
        ASSERT_FALSE(result); // "sub" does not exist, so the path cannot be opened
        fs::create_directories(m_dir / "sub");
        fs::current_path(m_dir);
        const auto again = markdown_to_docx("./sub/../notes.docx", "text");
        fs::current_path(previous);
        ASSERT_TRUE(again) << again.error();
        // The answer repeats the path unresolved, while the file itself lands in m_dir as
        // notes.docx.
        EXPECT_EQ((*again)["path"], "./sub/../notes.docx");
        EXPECT_EQ(body_paragraphs(zip_member(m_dir / "notes.docx", "word/document.xml")),
            std::vector<std::string> { "text" });
    }

} // namespace
} // namespace kestrune
