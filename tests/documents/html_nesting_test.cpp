// Pages the HTML reader refuses before the parser runs, because the parser would nest (or reopen) their elements
// past the reader's limit, and pages of the same kinds of markup it must still read.

#include "documents/html_text.hpp"

#include <gtest/gtest.h>
#include <string>

namespace kestrune {
namespace {

    constexpr std::string_view TOO_DEEP = "Failed to render HTML: the document is nested too deeply";

    std::string repeat(std::string_view piece, int times)
    {
        std::string out;
        for (int i = 0; i < times; ++i)
            out += piece;
        return out;
    }

    std::string numbered(std::string_view before, std::string_view after, int times)
    {
        std::string out;
        for (int i = 0; i < times; ++i)
            out += std::string(before) + std::to_string(i) + std::string(after);
        return out;
    }

    TEST(HtmlNesting, PagesThatNestPastTheLimitAreRefused)
    {
        const struct {
            const char* what;
            std::string html;
        } cases[] = {
            // End tags that close nothing do not bring the depth down.
            { "divs between end tags of no open element", repeat(repeat("<div>", 1000) + repeat("</x>", 1000), 2) },
            { "spans between end tags of no open element", repeat(repeat("<span>", 1000) + repeat("</x>", 1000), 2) },
            // The parser opens an element that can hold content whatever the slash says.
            { "self-closed divs", repeat("<div/>", 2000) },
            // Elements that close their like only in their place nest anywhere else.
            { "list items in definitions in list items", repeat("<li><dd>", 1000) },
            { "ruby texts outside a ruby", repeat("<rt>", 2000) },
            // Formatting elements a paragraph closed are opened again in the next one, each time one more.
            { "a formatting element more in each paragraph", numbered("<p><b id=", "></p>", 2000) },
            // ... and opening the same thousand again and again is refused before it costs the parser minutes.
            { "formatting elements opened again and again",
                "<p>" + numbered("<b id=", ">", 1000) + "</p>" + repeat("<p>x</p>", 1000) },
            // The shapes at full size: 900 KB that took the parser 21 s, and 50,000 self-closed divs (4.6 s).
            { "the large divs and end tags", repeat(repeat("<div>", 1000) + repeat("</x>", 1000), 100) },
            { "50,000 self-closed divs", repeat("<div/>", 50000) },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const auto text = render_html_text(c.html + "x", HTML_TEXT_WIDTH);
            EXPECT_EQ(text ? std::string("(read)") : text.error(), TOO_DEEP);
        }
    }

    TEST(HtmlNesting, LargeSoundPagesAreRead)
    {
        const struct {
            const char* what;
            std::string html;
            std::string first_line;
        } cases[] = {
            { "many siblings", repeat("<div><p>para</p></div>", 50000), "para" },
            { "deep, but under the limit, and closed",
                repeat("<section>", 1000) + "deep" + repeat("</section>", 1000) + repeat("<div>after</div>", 5000),
                "deep" },
            { "stray end tags at shallow depth", "<div>" + repeat("</x></span></b></td></li>", 50000) + "words",
                "words" },
            // Each of these ends the one before it, as the parser reads them.
            { "links never closed", numbered("<a href=", ">link ", 5000), "link link link" },
            { "headings never closed", repeat("<h2>Title", 5000), "## Title" },
            { "paragraphs in the same font never closed", repeat("<p><font size=2>text", 5000), "text" },
            { "buttons never closed", repeat("<button>press", 5000), "press" },
            { "tables in tables outside cells", repeat("<table>cell", 5000), "cell" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const auto text = render_html_text(c.html, HTML_TEXT_WIDTH);
            EXPECT_EQ(text ? text->substr(0, c.first_line.size()) : "(refused) " + text.error(), c.first_line);
        }
    }

} // namespace
} // namespace kestrune
