#include "documents/html_text.hpp"

#include "core/utf8.hpp"

#include "extract_fixtures.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <sstream>
#include <utility>

namespace kestrune {
namespace {

    using test::ScratchDir;

    std::vector<std::string> lines_of(const std::string& text)
    {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    std::string repeat(std::string_view piece, int times)
    {
        std::string out;
        for (int i = 0; i < times; ++i)
            out += piece;
        return out;
    }

    TEST(HtmlText, RendersBlocksListsQuotesTablesAndSkipsScripts)
    {
        ScratchDir dir;
        const auto path = dir.write("page.html",
            "<!DOCTYPE html><html><head><title>Not shown</title><style>p{color:red}</style>"
            "<script>var hidden = 1;</script></head><body>"
            "<h1>Main   title</h1>"
            "<p>First <b>bold</b> and <a href='https://example.com/'>linked</a> words.<br>Second line.</p>"
            "<ul><li>one</li><li>two<ol start='3'><li>three</li><li>four</li></ol></li></ul>"
            "<blockquote><p>Quoted text.</p></blockquote>"
            "<pre>  keep   spacing\n  here</pre>"
            "<table><tr><th>Name</th><th>Amount</th></tr><tr><td>apples</td><td>12</td></tr></table>"
            "<p>caf&eacute; &amp; <img src='x.png' alt='a picture'> end</p>"
            "</body></html>");
        const auto text = extract_html_text(path);
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text,
            "# Main title\n"
            "\n"
            "First bold and linked words.\n"
            "Second line.\n"
            "\n"
            "* one\n"
            "* two\n"
            "  3. three\n"
            "  4. four\n"
            "\n"
            "> Quoted text.\n"
            "\n"
            "  keep   spacing\n"
            "  here\n"
            "\n"
            "Name   | Amount\n"
            "apples | 12\n"
            "\n"
            "café & a picture end\n");
    }

    TEST(HtmlText, LongParagraphsWrapAtTheLineWidthKeepingEveryWord)
    {
        ScratchDir dir;
        std::string words;
        for (int i = 0; i < 400; ++i)
            words += "word" + std::to_string(i) + " ";
        const std::string cjk = repeat("日本語の文章", 60); // 360 characters without a space
        const std::string url = "https://example.com/" + repeat("x", 300);
        const auto text = extract_html_text(dir.write("long.html",
            "<p>" + words + "</p><p>" + cjk + "</p><div><blockquote><ul><li>" + words
                + "</li></ul></blockquote></div><p>" + url + "</p>"));
        ASSERT_TRUE(text) << text.error();
        std::string joined;
        for (const auto& line : lines_of(*text)) {
            EXPECT_LE(utf8_code_points(line), HTML_TEXT_WIDTH) << line;
            joined += line;
        }
        // Nothing is lost to wrapping: the words come out in order (spaces aside).
        std::string expected_words;
        for (char c : words)
            if (c != ' ')
                expected_words += c;
        std::string compact;
        for (char c : joined)
            if (c != ' ')
                compact += c;
        EXPECT_NE(compact.find(expected_words + cjk), std::string::npos);
        EXPECT_NE(compact.find(url), std::string::npos);
    }

    // Around markup where tree builders tend to differ, the text is the same whatever else the page holds: a
    // character reference in a later paragraph (the kind of thing that can send a page down another parsing path)
    // adds its own paragraph and changes nothing before it.
    TEST(HtmlText, TextDoesNotDependOnWhatElseThePageHolds)
    {
        const std::pair<const char*, std::string> cases[] = {
            { "text just before a form's end", "<div><form>abc</form>def</div>" },
            { "white space in an svg end tag", "<p>a<svg><title>icon</title></svg >b</p><p>c</p>" },
            { "list item inside main", "<ul><li>a<main><li>b</main></ul>" },
        };
        for (const auto& [what, html] : cases) {
            SCOPED_TRACE(what);
            const auto alone = render_html_text(html, HTML_TEXT_WIDTH);
            const auto beside = render_html_text(html + "<p>&hearts;</p>", HTML_TEXT_WIDTH);
            ASSERT_TRUE(alone) << alone.error();
            ASSERT_TRUE(beside) << beside.error();
            EXPECT_EQ(*beside, *alone + "\n\u2665\n");
        }
    }

    TEST(HtmlText, LegacyCodePageBytesBecomeReplacementCharacters)
    {
        ScratchDir dir;
        const auto text = extract_html_text(dir.write("latin1.html", "<p>caf\xE9 na\xEFve</p>"));
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, "caf\uFFFD na\uFFFDve\n");
    }

    TEST(HtmlText, CharacterReferencesOutOfRangeBecomeReplacementCharacters)
    {
        for (const std::string reference : { "&#x09FFFFFFF;", "&#99999999999;", "&#x110000;", "&#xD800;" }) {
            const auto text = render_html_text("<p>a" + reference + "b <img alt=\"" + reference + "\"></p>", 20);
            ASSERT_TRUE(text) << text.error();
            EXPECT_TRUE(is_valid_utf8(*text)) << reference;
            EXPECT_EQ(*text, "a\uFFFDb \uFFFD\n") << reference;
        }
    }

    // The words of a rendered text without what the layout adds around them: spaces, line feeds, list and quotation
    // marks and column separators.
    std::string words_only(std::string_view text)
    {
        std::string out;
        for (char c : text)
            if (c != ' ' && c != '\n' && c != '*' && c != '>' && c != '|')
                out += c;
        return out;
    }

    // Lists, quotations and headings indent while their text keeps 20 characters; deeper ones stay at that
    // indentation, without their marks, instead of running out of room.
    TEST(HtmlText, DeepListsAndQuotationsStopIndentingAtTheMinimumWidth)
    {
        const auto quotes = render_html_text(repeat("<blockquote>", 61) + "deep words that wrap here", HTML_TEXT_WIDTH);
        ASSERT_TRUE(quotes) << quotes.error();
        EXPECT_EQ(*quotes, repeat("> ", 50) + "deep words that wrap\n" + repeat("> ", 50) + "here\n");

        std::string list;
        std::string expected;
        for (int level = 1; level <= 61; ++level) {
            list += "<ul><li>level " + std::to_string(level);
            const int indent = 2 * std::min(level - 1, 50);
            expected += std::string(static_cast<std::size_t>(indent), ' ') + (level <= 50 ? "* " : "") + "level "
                + std::to_string(level) + "\n";
        }
        const auto lists = render_html_text(list, HTML_TEXT_WIDTH);
        ASSERT_TRUE(lists) << lists.error();
        EXPECT_EQ(*lists, expected);

        // Headings keep their marks only where the text keeps its room beside them.
        for (const auto& [depth, marks] : { std::pair { 48, "### " }, std::pair { 49, "" } }) {
            const auto heading
                = render_html_text(repeat("<blockquote>", depth) + "<h3>A heading</h3>", HTML_TEXT_WIDTH);
            ASSERT_TRUE(heading) << heading.error();
            EXPECT_EQ(*heading, repeat("> ", depth) + marks + "A heading\n");
        }
    }

    // A table whose columns and separators cannot all stand side by side gives each row's cells one under another,
    // rows apart by an empty line; inside a table cell too, and headings in narrow columns lose their marks rather
    // than their words.
    TEST(HtmlText, TablesTooWideForTheirColumnsKeepAllTheirText)
    {
        std::string cells;
        std::string stacked;
        for (int i = 1; i <= 40; ++i) {
            cells += "<td>cell " + std::to_string(i) + "</td>";
            stacked += "cell " + std::to_string(i) + "\n";
        }
        struct Case {
            const char* what;
            std::string html;
            std::size_t width;
            std::string expected;
        };
        const Case cases[] = {
            { "a row of 40 cells",
                "<p>before</p><table><tr>" + cells + "</tr><tr><td>next</td><td>row</td></tr></table><p>after</p>",
                HTML_TEXT_WIDTH, "before\n\n" + stacked + "\nnext\nrow\n\nafter\n" },
            { "a table in a cell too narrow for its columns",
                "<table><tr><td>left column text</td><td><table><tr><td>x1</td><td>x2</td><td>x3</td><td>x4</td>"
                "<td>x5</td><td>x6</td><td>x7</td></tr></table></td></tr></table>",
                40,
                "left column text | x1\n"
                "                 | x2\n"
                "                 | x3\n"
                "                 | x4\n"
                "                 | x5\n"
                "                 | x6\n"
                "                 | x7\n" },
            { "headings in narrow columns",
                "<table><tr><td><h6>Art</h6></td><td><h6>War</h6></td><td><h6>Tea</h6></td></tr></table>", 20,
                "Art  | War   | Tea\n" },
        };
        for (const auto& c : cases) {
            const auto text = render_html_text(c.html, c.width);
            ASSERT_TRUE(text) << c.what << ": " << text.error();
            EXPECT_EQ(*text, c.expected) << c.what;
        }
    }

    // A table's columns are never narrower than their longest words: a column squeezed by its neighbours keeps its
    // longest word's width, a table whose columns cannot all keep theirs gives its rows one under another (in a
    // narrow table cell too), and in a narrow column headings lose their marks rather than their words.
    TEST(HtmlText, TableColumnsKeepTheirLongestWordsWhole)
    {
        const std::string long_words[] = { "Connections", "Entertainment", "Documentary", "Hezbollah", "Television",
            "Searching", "Latitude", "Perfection", "Magazine", "Pushback", "Critical", "Pressure" };
        std::string row;
        std::string four; // a row of the first four, whose separators leave them room in a cell of 30 characters
        std::string stacked;
        for (std::size_t i = 0; i < std::size(long_words); ++i) {
            const std::string cell = "<td>" + long_words[i] + "</td>";
            row += cell;
            if (i < 4)
                four += cell;
            stacked += long_words[i] + "\n";
        }
        struct Case {
            const char* what;
            std::string html;
            std::size_t width;
            std::string expected;
        };
        const Case cases[] = {
            { "a column squeezed by a wider one",
                "<table><tr><td>" + repeat("x ", 20) + "</td><td>Extraordinarily long</td></tr></table>", 30,
                "x x x x x x  | Extraordinarily\n"
                "x x x x x x  | long\n"
                "x x x x x x  |\n"
                "x x          |\n" },
            { "a row of twelve long words", "<p>before</p><table><tr>" + row + "</tr></table><p>after</p>",
                HTML_TEXT_WIDTH, "before\n\n" + stacked + "\nafter\n" },
            { "four of them in a narrow cell",
                "<table><tr><td>" + repeat("left ", 20) + "</td><td><table><tr>" + four
                    + "</tr></table></td></tr></table>",
                60,
                "left left left left left left | Connections\n"
                "left left left left left left | Entertainment\n"
                "left left left left left left | Documentary\n"
                "left left                     | Hezbollah\n" },
            { "a heading in a narrow column",
                "<table><tr><td><h3>Connections</h3></td><td>" + repeat("words ", 20) + "</td></tr></table>", 30,
                "Connections   | words words\n" + repeat(std::string(14, ' ') + "| words words\n", 9) },
        };
        for (const auto& c : cases) {
            const auto text = render_html_text(c.html, c.width);
            ASSERT_TRUE(text) << c.what << ": " << text.error();
            EXPECT_EQ(*text, c.expected) << c.what;
        }
    }

    // A line wider than the width breaks at a space: in preformatted text too, at the last space that leaves the line
    // within the width (its other spaces stay). Only a word wider than the whole width is cut, after its last
    // punctuation mark within the width where it has one, so the words of a long address or list stay whole.
    TEST(HtmlText, LinesBreakAtSpacesAndOnlyWordsWiderThanTheWidthAreCut)
    {
        // 153 characters; the 120th column falls inside "aggregation".
        const std::string long_line = repeat("word ", 22) + "aggregation and more words here with a tail";
        struct Case {
            const char* what;
            std::string html;
            std::size_t width;
            std::string expected;
        };
        const Case cases[] = {
            { "a long preformatted line", "<pre>" + long_line + "</pre>", HTML_TEXT_WIDTH,
                repeat("word ", 21) + "word\naggregation and more words here with a tail\n" },
            { "spaces inside a preformatted line", "<pre>a   b   c   dddd</pre>", 10, "a   b   c\ndddd\n" },
            { "indentation before a word that only fits without it", "<pre>      abcdefghijklmnop\n  next</pre>", 20,
                "abcdefghijklmnop\n  next\n" },
            { "an address wider than the width",
                "<p>see https://example.com/documentation/aggregation/overview now</p>", 30,
                "see\nhttps://example.com/\ndocumentation/aggregation/\noverview now\n" },
            { "a preformatted address wider than the width", "<pre>at https://example.com/a-long-path</pre>", 20,
                "at\nhttps://example.com/\na-long-path\n" },
            { "a word wider than the width without punctuation", "<p>" + repeat("x", 25) + "</p>", 10,
                "xxxxxxxxxx\nxxxxxxxxxx\nxxxxx\n" },
        };
        for (const auto& c : cases) {
            const auto text = render_html_text(c.html, c.width);
            ASSERT_TRUE(text) << c.what << ": " << text.error();
            EXPECT_EQ(*text, c.expected) << c.what;
        }
    }

    // Only nesting deeper than the parser takes is refused: below that, every kind of nesting is laid out within
    // the width with all its words.
    TEST(HtmlText, NestingTheParserTakesIsAlwaysLaidOut)
    {
        struct Kind {
            const char* what;
            std::string level; // one level of nesting, with one word "a" for each element that nests
            int nested_elements; // of a level, as the parser counts them
        };
        const Kind kinds[] = {
            { "quotations", "<blockquote>a", 1 },
            { "lists", "<ul><li>a", 1 },
            { "tables in table cells", "<table><tr><td>a</td><td>", 1 },
            { "tables, lists and quotations", "<table><tr><td>a<ul><li>a<blockquote>a", 3 },
        };
        for (const auto& kind : kinds) {
            for (const int depth : { 60, 1000 }) {
                SCOPED_TRACE(std::string(kind.what) + ", " + std::to_string(depth) + " deep");
                const int levels = depth / kind.nested_elements;
                const auto text = render_html_text(repeat(kind.level, levels) + "deep", HTML_TEXT_WIDTH);
                ASSERT_TRUE(text) << text.error();
                for (const auto& line : lines_of(*text))
                    ASSERT_LE(utf8_code_points(line), HTML_TEXT_WIDTH) << line;
                EXPECT_EQ(words_only(*text), repeat("a", levels * kind.nested_elements) + "deep");
            }
        }
    }

    TEST(HtmlText, AbsurdlyDeepNestingIsRefusedQuickly)
    {
        // The parser's time grows with the square of the depth: 200,000 open elements would take hours.
        const auto text = render_html_text(repeat("<div>", 200000) + "x", HTML_TEXT_WIDTH);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), "Failed to render HTML: the document is nested too deeply");
        // Many unclosed paragraphs and list items do not nest, so they are fine.
        const auto flat = render_html_text(repeat("<p>para", 20000) + repeat("<li>item", 20000), HTML_TEXT_WIDTH);
        ASSERT_TRUE(flat) << flat.error();
    }

    TEST(HtmlText, ReadFailureGivesTheSystemsErrorText)
    {
        const auto text = extract_html_text("/nonexistent/kestrune/page.html");
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), "No such file or directory (os error 2)");
    }

} // namespace
} // namespace kestrune
