/*
 * Compares two builders of the HTML tree, a fast one that may give up on a page and a full parser
 * whose result is the reference. Two tables of small pages drive two tests: pages in the first
 * must go through both builders and come out as the same tree, and pages in the second must make
 * the fast builder return no tree while the full parser still returns one. Together they fix the
 * line between what the fast builder handles itself and what it hands over. Moving that line means
 * moving rows from one table to the other.
 */
#include "documents/html_tree.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

    // One row of either table. A row doesn't say what is expected of it: the table it stands in
    // decides that, so the same markup can't be in both without failing one of the tests. Many
    // rows come in pairs that differ by one detail, such as "&hellip;" among the accepted pages
    // and "&hearts;" among those given up, and the pair shows where the line runs.
    struct Case {
        // Names the rule the row is about. It reaches the output only through SCOPED_TRACE, so it
        // should tell the row apart from its neighbours.
        const char* what;
        // A view rather than a C string, because a page may hold a NUL byte. The row for NUL
        // passes its length, 6, for the bytes <, p, >, a, NUL and b; built from the bare literal,
        // the view would end at the NUL, leave the 4 bytes "<p>a" and test nothing about NUL. The
        // views point at string literals, which live as long as the program, so the rows own
        // nothing. Rows with a hex escape before a "b" split the literal, since "\x01b" would be
        // read as the single byte 0x1B.
        std::string_view html;
    };

    // The fast builder must give the full parser's tree, node for node, on everything it takes.
    const Case ACCEPTED[] = {
        { "empty page", "" },
        { "white space only", " \n\t " },
        { "text alone", "plain words" },
        { "doctype and the whole skeleton",
            "<!DOCTYPE html>\n<html>\n<head>\n<title>T</title>\n</head>\n<body>\n<p>x</p>\n</body>\n</html>\n" },
        { "upper-case doctype and tags", "<!doctype HTML><HTML><BODY><P>x</P></BODY></HTML>" },
        { "implied html, head and body", "<p>one<p>two" },
        { "head elements",
            "<head><meta charset=\"utf-8\"><link rel=stylesheet href=a.css><base href=\"/\"><style>p > a "
            "{}</style><script>if (a < b) x();</script></head><p>x" },
        { "white space between head and body", "<html><head></head> \n <body>x</body></html>" },
        { "comments everywhere",
            "<!-- a --><!DOCTYPE html><!-- b --><html><!-- c --><head><!-- d --></head><!-- e --><body>a<!-- f "
            "-->b<table><!-- g --><tr><!-- h --><td>c</td></tr></table></body>" },
        { "text after the body's end", "<body><p>x</p></body>\n\n</html>\n" },
        { "implied ends of p, li, dd, dt",
            "<ul><li>a<li>b<p>c</ul><dl><dt>t<dd>d<dt>u</dl><p>p<div>d</div><p>q<h2>h</h2>" },
        { "nested lists", "<ul><li>a<ul><li>b<li>c</ul><li>d</ul><ol start=\"3\"><li>x</ol>" },
        { "headings", "<h1>a</h1><h2>b <em>c</em></h2><h6>z</h6>" },
        { "inline elements",
            "<p>a <b>b</b> <i>i</i> <a href=\"x\">l</a> <span class=s>s</span> <code>c</code> "
            "<custom-tag>u</custom-tag> <sup>2</sup>" },
        { "void elements",
            "<p>a<br>b<br/>c<img src=x alt=\"pic\"><img alt=\"\" /><hr><input disabled type=text><wbr>d" },
        { "attributes of every quoting", "<p id=a class='b c' title=\"d e\" data-x hidden>x</p>" },
        { "character references",
            "<p>&amp; &lt;&gt; &quot;&apos; &nbsp;&copy;&mdash;&hellip; &#65;&#x42;&#X43;&#8364; &euro;" },
        { "references in attributes", "<img alt=\"a &amp; b &#x263A;\"><img alt='&lt;tag&gt;'>" },
        { "ampersands that are not references", "<p>Q & A, a &= b, (&); x & <b>y</b>" },
        { "a lone less-than sign", "<p>a < b and 3 <4" },
        { "pre drops its first line feed", "<pre>\nline one\n  line two</pre><pre>no feed</pre><pre>\n\nkept</pre>" },
        { "table with sections and implied rows",
            "<table>\n<thead><tr><th>a<th>b</thead>\n<tbody><tr><td>1<td>2\n<tr><td>3</td></tr></"
            "tbody><tfoot><tr><td>f</tfoot></table>" },
        { "table with implied tbody and row", "<table><td>a</td><td>b</table><table><tr><td>c</table>" },
        { "nested table in a cell",
            "<table><tr><td><table><tr><td>in</td></tr></table>after</td><td>x</td></tr></table>" },
        { "blocks in cells", "<table><tr><td><p>a<p>b</td><td><ul><li>c<li>d</ul></td></tr></table>" },
        { "script and style in a table", "<table><script>x</script><style>y</style><tr><td>a</td></tr></table>" },
        { "table closes p in standards mode", "<!DOCTYPE html><p>a<table><tr><td>b</td></tr></table>" },
        { "table stays in p in quirks mode", "<p>a<table><tr><td>b</td></tr></table>c" },
        { "unknown elements closed by name", "<foo>a<bar>b</bar>c</foo>" },
        { "text after a raw-text element", "<body><script>a</script>text<style>b</style>more" },
        { "non-ASCII text", "<p>Grüße, 東京, \xF0\x9F\x98\x80</p>" },
        { "links in cells", "<a>x</a><table><tr><td><a>y</a></td></tr></table>" },
        { "end tags with spaces", "<p >a</p ><div\n>b</div\t>" },
        { "XML declaration", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE html><p>a<?php echo 1 ?>b" },
        { "published doctypes, standards mode",
            "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
            "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\"><p>a<table><td>b</table>" },
        { "HTML 4.01 transitional with a system identifier",
            "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
            "\"http://www.w3.org/TR/html4/loose.dtd\"><p>a<table><td>b</table>" },
        { "HTML 4.01 strict", "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\"><p>a<table><td>b</table>" },
        { "query strings in attributes",
            "<a href=\"/f?a=1&b=2&amp;c=3&display=x\">l</a><img src=\"i?x=1&y=2\" alt=\"&a=1\">" },
        { "column groups",
            "<table><colgroup span=2><col "
            "width=10>\n<col></colgroup><col><thead><tr><td>a</thead><colgroup><col>\n<tr><td>b<col><tr><td>c</"
            "table>" },
        { "more blocks that close p",
            "<p>a<details><summary>s</summary>d</details><p>b<fieldset>f</fieldset><p>c<hgroup><h1>h</h1></"
            "hgroup><p>d<dir><li>x</dir>" },
        { "self-closing non-void elements stay open", "<p>a<div/>b<span/>c<a href=x/>d</a></span></div>" },
        { "quoted attribute holding markup", "<p title=\"<b>not a tag</b>\">x" },
        { "carriage returns",
            "<!DOCTYPE html>\r\n<html>\r\n<body>\r\n<p class=\"a\r\nb\">one\rtwo\r\n</p>\r<pre>\r\nx\r\n</pre><img "
            "alt=\"a\r\nb\rc\">\r\n</body>\r\n" },
        { "carriage return ending a pre's first line", "<pre>\rx</pre><pre>\r\n\r\ny</pre>" },
        { "forms and buttons",
            "<form action=/s><label>Find <input name=q></label><button "
            "type=submit>Go</button></form><p>after<form><p>x</form>" },
        { "inline svg",
            "<p>a<svg viewBox=\"0 0 1 1\"><title>Icon</title><g><path d=\"M0 0\"/><circle r=1></circle></g><!-- c "
            "--><![CDATA[x]]></svg>b<svg/>c<SVG><RECT/></SVG></p>" },
    };

    // Each of these needs a rule the fast builder leaves to the full parser.
    const Case GIVEN_UP[] = {
        { "NUL", std::string_view("<p>a\0b", 6) },
        { "other control character",
            "<p>a\x01"
            "b" },
        { "C1 control",
            "<p>a\xC2\x85"
            "b" },
        { "noncharacter", "<p>a\xEF\xBF\xBF" },
        { "byte order mark", "\xEF\xBB\xBF<p>a" },
        { "invalid UTF-8", "<p>a\xFF" },
        { "unknown named reference", "<p>&hearts;" },
        { "reference without semicolon", "<p>&amp b" },
        { "reference to white space", "<p>a&#32;b" },
        { "reference to a control", "<p>&#128;" },
        { "reference out of range", "<p>&#x110000;" },
        { "HTML 4.01 transitional without a system identifier",
            "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"><p>a<table><td>b</table>" },
        { "unknown public doctype", "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\"><p>a" },
        { "doctype with a system identifier only", "<!DOCTYPE html SYSTEM \"about:legacy-compat\"><p>a" },
        { "name without semicolon in an attribute", "<a href=\"?a=1&b\">x</a>" },
        { "doctype after content", "<p>a<!DOCTYPE html>" },
        { "processing instruction without end", "<p>a<?xml" },
        { "CDATA section", "<p><![CDATA[x]]>" },
        { "unclosed comment", "<p>a<!-- b" },
        { "abrupt comment", "<p>a<!-->b" },
        { "comment after the body", "<body>a</body><!-- late -->" },
        { "content after the body", "<body>a</body><p>b" },
        { "misnested formatting", "<p><b><i>x</b></i>" },
        { "formatting closed by a block", "<p><b>x</p>y" },
        { "stray end tag", "<p>a</span>b" },
        { "end tag of another unknown element", "<foo>a</bar>" },
        { "nested links", "<a>x<a>y" },
        { "list item across inline", "<li><span>a<li>b" },
        { "text in a table", "<table>x<tr><td>a</td></tr></table>" },
        { "element in a table", "<table><p>x</p></table>" },
        { "caption", "<table><caption>c</caption><tr><td>a</table>" },
        { "col closed", "<table><col></col><tr><td>a</table>" },
        { "text in a column group", "<table><colgroup>x</colgroup></table>" },
        { "cell closed with inline open", "<table><tr><td><b>a</td></tr></table>" },
        { "template", "<template><p>a</template>" },
        { "HTML inside svg", "<p><svg><p>x</p></svg>" },
        { "svg with foreign object", "<svg><foreignObject><p>x</p></foreignObject></svg>" },
        { "svg misnested", "<svg><g><path></g></svg>" },
        { "svg title holding markup", "<svg><title>a <b>b</b></title></svg>" },
        { "unclosed svg", "<svg><g>" },
        { "math", "<p><math><mi>x</mi></math>" },
        { "form inside a form", "<form><div><form></form></div></form>" },
        { "form closed by a block", "<div><form>x</div>" },
        { "button inside a button", "<button>a<button>b" },
        { "select", "<select><option>a</select>" },
        { "textarea", "<textarea>a</textarea>" },
        { "noscript", "<noscript><p>a</noscript>" },
        { "iframe", "<iframe>a</iframe>" },
        { "frameset", "<frameset><frame></frameset>" },
        { "plaintext", "<plaintext>a" },
        { "self-closing cell", "<table><tr><td/>a</table>" },
        { "html tag in the body", "<p>a<html lang=en>" },
        { "second body", "<body><body>" },
        { "attributes run together", "<p class=\"a\"id=b>x" },
        { "odd attribute name", "<p \"a\"=b>x" },
        { "repeated alt", "<img alt=a alt=b>" },
        { "unclosed tag at the end", "<p class=a" },
        { "unclosed script", "<script>a" },
        { "escaped script", "<script><!-- <script></script> --></script>" },
        { "end tag with attributes", "<p>a</p class=x>" },
        { "empty end tag", "<p>a</>b" },
        { "heading in a heading", "<h1>a<h2>b" },
        { "heading closed by another", "<h1>a</h2>" },
        { "meta after the head", "<head></head><meta charset=utf-8><body>" },
        { "p end tag without p", "<div>a</p></div>" },
        { "image tag", "<image src=x>" },
    };

    // Checks the pages the fast builder has to take. Giving up on one of them is a failure here
    // too, even though the full parser could still read the page; otherwise the fast builder could
    // stop handling some markup without any test noticing.
    TEST(HtmlTree, FastBuilderGivesTheFullParsersTree)
    {
        for (const auto& c : ACCEPTED) {
            // The assertions below sit on the same lines for every row, so without this a failure
            // would not say which page caused it. The trace lasts until the end of the iteration
            // and so never names an earlier row.
            SCOPED_TRACE(c.what);
            // The expected tree is computed, not written out in the table, so a new row needs only
            // a name and its markup.
            const auto full = build_html_tree_full(c.html);
            const auto fast = build_html_tree_fast(c.html);
            // An ASSERT and not an EXPECT, because the result is dereferenced below. A failure
            // leaves the whole test, so the rows after it are not checked in that run.
            ASSERT_TRUE(full);
            // Kept apart from the comparison so that giving up and building a different tree are
            // reported as different failures.
            ASSERT_TRUE(fast) << "the fast builder gave up";
            // The difference comes back as text, empty when the trees match, so a failure prints
            // where they part. For example, "<p>a<table>" without a doctype is read in quirks mode
            // and the table stays inside the paragraph, while after "<!DOCTYPE html>" the table
            // closes the paragraph and becomes its sibling; the fast builder has to get both
            // right.
            EXPECT_EQ(html_tree_difference(*fast, *full), "");
        }
    }

    // Checks that the fast builder returns nothing at all, not a tree that is nearly right, as
    // soon as a page holds one thing it doesn't reproduce. When it learns to handle such markup,
    // the row fails here and belongs in the accepted table, where its tree is compared.
    TEST(HtmlTree, FastBuilderGivesUpOnWhatItDoesNotReproduce)
    {
        for (const auto& c : GIVEN_UP) {
            SCOPED_TRACE(c.what);
            // A lone detail is enough: "<p>a</span>b" is refused for an end tag that closes
            // nothing, though "<p >a</p >" with its odd spaces is accepted.
            EXPECT_FALSE(build_html_tree_fast(c.html));
            // Giving up is only acceptable if the other builder can take over, so the full parser
            // must return a tree even for invalid UTF-8 or an unclosed comment. Only its presence
            // is checked, not its shape. Both checks are EXPECTs, as nothing is dereferenced, so
            // one run reports every failing row.
            EXPECT_TRUE(build_html_tree_full(c.html));
        }
    }

} // namespace
} // namespace kestrune
