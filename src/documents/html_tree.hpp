#pragma once

// The parsed form of an HTML page that the text renderer walks: only what it reads, in a few bytes a node, so a
// page of a million elements costs tens of megabytes rather than the parser's own tree of several times that.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

enum class HtmlNodeKind : std::uint8_t {
    document,
    element, // of the HTML namespace
    text,
    whitespace, // a text of spaces, tabs and line feeds only, which the parser tells apart from other text
    other, // comments, templates and foreign (SVG, MathML) elements: never shown, kept only in their place
};

struct HtmlNode {
    std::uint32_t first_child = 0; // 0: none (node 0, the document, is nobody's child)
    std::uint32_t next_sibling = 0;
    // A text node's text; an img element's alt, an ol element's start.
    std::uint32_t text_begin = 0;
    std::uint32_t text_size = 0;
    std::uint16_t tag = 0; // a GumboTag, for elements
    HtmlNodeKind kind = HtmlNodeKind::other;
};

struct HtmlTree {
    std::vector<HtmlNode> nodes;
    std::string texts; // every node's text, one after the other

    std::string_view text(const HtmlNode& node) const
    {
        return std::string_view(texts).substr(node.text_begin, node.text_size);
    }
};

// Elements whose content is never part of the text (scripts, styles, the head, embedded objects...). Their
// children are left out of the tree.
bool html_tag_hides_content(std::uint16_t tag);

// The tree as the HTML5 parser builds it, or nothing when the parser fails.
std::optional<HtmlTree> build_html_tree(std::string_view html);

} // namespace kestrune
