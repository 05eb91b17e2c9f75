#include "documents/html_tree.hpp"

#include <gumbo.h>

#include <cstring>
#include <limits>
#include <memory>

namespace kestrune {

namespace {

    HtmlNodeKind kind_of(const GumboNode* node)
    {
        switch (node->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_CDATA:
            return HtmlNodeKind::text;
        case GUMBO_NODE_WHITESPACE:
            return HtmlNodeKind::whitespace;
        case GUMBO_NODE_ELEMENT:
            return node->v.element.tag_namespace == GUMBO_NAMESPACE_HTML ? HtmlNodeKind::element : HtmlNodeKind::other;
        default:
            return HtmlNodeKind::other;
        }
    }

    std::string_view attribute_value(const GumboNode* node, const char* name)
    {
        const GumboAttribute* attr = gumbo_get_attribute(&node->v.element.attributes, name);
        return attr && attr->value ? std::string_view(attr->value) : std::string_view();
    }

    // The tree's own copy of a text; false when the tree's offsets cannot hold it.
    bool keep_text(HtmlTree& tree, HtmlNode& node, std::string_view text)
    {
        if (tree.texts.size() + text.size() > std::numeric_limits<std::uint32_t>::max())
            return false;
        node.text_begin = static_cast<std::uint32_t>(tree.texts.size());
        node.text_size = static_cast<std::uint32_t>(text.size());
        tree.texts += text;
        return true;
    }

} // namespace

bool html_tag_hides_content(std::uint16_t tag)
{
    switch (static_cast<GumboTag>(tag)) {
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_CANVAS:
    case GUMBO_TAG_AUDIO:
    case GUMBO_TAG_VIDEO:
    case GUMBO_TAG_SELECT:
    case GUMBO_TAG_DATALIST:
    case GUMBO_TAG_INPUT:
    case GUMBO_TAG_MAP:
    case GUMBO_TAG_PARAM:
    case GUMBO_TAG_SOURCE:
    case GUMBO_TAG_TRACK:
    case GUMBO_TAG_META:
    case GUMBO_TAG_LINK:
    case GUMBO_TAG_BASE:
        return true;
    default:
        return false;
    }
}

std::optional<HtmlTree> build_html_tree(std::string_view html)
{
    GumboOptions options = kGumboDefaultOptions;
    // Parse errors are of no use here, and recording every one of them in a damaged file costs memory.
    options.max_errors = 0;
    GumboOutput* parsed = gumbo_parse_with_options(&options, html.data(), html.size());
    if (!parsed)
        return std::nullopt;
    // The parser's tree is only read while the copy is made, and freed when this returns.
    const auto destroy = [&options](GumboOutput* done) { gumbo_destroy_output(&options, done); };
    const std::unique_ptr<GumboOutput, decltype(destroy)> output(parsed, destroy);

    // The parser's nodes in document order, without recursion: it nests deeper than the stack would allow.
    // visit(node, frame) answers whether to go into the node's children, or gives up; the children's frame
    // takes the parent frame's `last` (set by visit) as their parent.
    struct Frame {
        const GumboVector* children;
        unsigned next;
        std::uint32_t parent;
        std::uint32_t last;
    };
    enum class Next { skip_children, descend, give_up };
    auto walk = [&](auto&& visit) {
        std::vector<Frame> stack { Frame { &output->document->v.document.children, 0, 0, 0 } };
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.next == frame.children->length) {
                stack.pop_back();
                continue;
            }
            const auto* source = static_cast<const GumboNode*>(frame.children->data[frame.next++]);
            const Next next = visit(source, frame);
            if (next == Next::give_up)
                return false;
            if (next == Next::descend)
                stack.push_back(Frame { &source->v.element.children, 0, frame.last, 0 });
        }
        return true;
    };

    // Counted first, so the copy is made at its final size while the parser's tree is still held: grown by
    // doubling, it would hold up to three times its size at once on top of that tree.
    std::size_t node_count = 1;
    std::size_t text_bytes = 0;
    walk([&](const GumboNode* source, Frame&) {
        ++node_count;
        const HtmlNodeKind kind = kind_of(source);
        if (kind == HtmlNodeKind::text || kind == HtmlNodeKind::whitespace) {
            text_bytes += std::strlen(source->v.text.text);
        } else if (kind == HtmlNodeKind::element) {
            if (source->v.element.tag == GUMBO_TAG_IMG)
                text_bytes += attribute_value(source, "alt").size();
            if (source->v.element.tag == GUMBO_TAG_OL)
                text_bytes += attribute_value(source, "start").size();
            if (!html_tag_hides_content(source->v.element.tag))
                return Next::descend;
        }
        return Next::skip_children;
    });

    HtmlTree tree;
    tree.nodes.reserve(node_count);
    tree.texts.reserve(text_bytes);
    tree.nodes.push_back(HtmlNode { .kind = HtmlNodeKind::document });
    const bool copied = walk([&](const GumboNode* source, Frame& frame) {
        if (tree.nodes.size() >= std::numeric_limits<std::uint32_t>::max())
            return Next::give_up;
        const auto id = static_cast<std::uint32_t>(tree.nodes.size());
        HtmlNode node { .kind = kind_of(source) };
        bool descend = false;
        if (node.kind == HtmlNodeKind::text || node.kind == HtmlNodeKind::whitespace) {
            if (!keep_text(tree, node, source->v.text.text))
                return Next::give_up;
        } else if (node.kind == HtmlNodeKind::element) {
            node.tag = static_cast<std::uint16_t>(source->v.element.tag);
            if (source->v.element.tag == GUMBO_TAG_IMG && !keep_text(tree, node, attribute_value(source, "alt")))
                return Next::give_up;
            if (source->v.element.tag == GUMBO_TAG_OL && !keep_text(tree, node, attribute_value(source, "start")))
                return Next::give_up;
            descend = !html_tag_hides_content(node.tag);
        }
        if (frame.last != 0)
            tree.nodes[frame.last].next_sibling = id;
        else
            tree.nodes[frame.parent].first_child = id;
        frame.last = id;
        tree.nodes.push_back(node);
        return descend ? Next::descend : Next::skip_children;
    });
    if (!copied)
        return std::nullopt;
    return tree;
}

} // namespace kestrune
