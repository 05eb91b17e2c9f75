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
    bool text_in_source = false; // the text lies in the page's bytes as they are, not in the tree's own buffer
};

struct HtmlTree {
    std::vector<HtmlNode> nodes;
    std::string own_text;
    std::string_view source; // the page the tree was built from, which must outlive it

    std::string_view text(const HtmlNode& node) const
    {
        const std::string_view from = node.text_in_source ? source : std::string_view(own_text);
        return from.substr(node.text_begin, node.text_size);
    }
};

// Elements whose content is never part of the text (scripts, styles, the head, embedded objects...). Their
// children are left out of the tree.
bool html_tag_hides_content(std::uint16_t tag);

// The tree as the full HTML5 parser builds it, or nothing when the parser fails.
std::optional<HtmlTree> build_html_tree_full(std::string_view html);

// The same tree built straight from the bytes for the well-formed markup most pages are made of, or nothing
// when the page holds anything whose tree this builder does not reproduce exactly (the full parser then runs).
std::optional<HtmlTree> build_html_tree_fast(std::string_view html);

// Empty when the trees are the same node for node (texts compared by content); else where they first differ.
std::string html_tree_difference(const HtmlTree& a, const HtmlTree& b);

} // namespace kestrune
