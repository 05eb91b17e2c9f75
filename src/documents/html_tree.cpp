#include "documents/html_tree.hpp"

#include <gumbo.h>
#include <sys/mman.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_set>

namespace kestrune {

namespace {

    // Memory for the parser's tree. The parser makes millions of small blocks (a node, a one-entry child list,
    // a short text) and frees many of them again at once; through the general allocator each pays a header and
    // a search of its bins, which together cost more time than the parsing itself and half again the tree's
    // memory. Here blocks of one size class share 64 KiB slabs, the class found from the slab the block lies
    // in, freed blocks are reused by their class, and the whole tree goes at once with the slabs.
    class TreeArena {
    public:
        TreeArena() = default;
        TreeArena(const TreeArena&) = delete;
        TreeArena& operator=(const TreeArena&) = delete;
        ~TreeArena()
        {
            for (void* slab : m_slabs)
                std::free(slab);
            for (void* block : m_large)
                std::free(block);
        }

        static void* allocate(void* arena, std::size_t size) { return static_cast<TreeArena*>(arena)->take(size); }
        static void deallocate(void* arena, void* block) { static_cast<TreeArena*>(arena)->give_back(block); }

    private:
        static constexpr std::size_t SLAB_BYTES = 64 * 1024;
        // The slab's first bytes hold its class; blocks follow, aligned for any scalar.
        static constexpr std::size_t SLAB_HEADER = 16;
        static constexpr std::uint8_t LARGE = 0xFF;
        // Classes: every multiple of 8 up to 256 bytes, then steps of a quarter up to 16 KiB; larger blocks get a
        // region of their own.
        static constexpr std::size_t SMALL_LIMIT = 256;
        static constexpr std::size_t LARGE_FROM = 16 * 1024;

        static std::size_t class_of(std::size_t size, std::size_t& rounded)
        {
            if (size <= SMALL_LIMIT) {
                rounded = size <= 8 ? 8 : (size + 7) & ~std::size_t { 7 };
                return rounded / 8 - 1;
            }
            std::size_t index = SMALL_LIMIT / 8 - 1;
            std::size_t step = SMALL_LIMIT / 4;
            rounded = SMALL_LIMIT;
            while (rounded < size) {
                rounded += step;
                ++index;
                if ((rounded & (rounded - 1)) == 0)
                    step = rounded / 4;
            }
            return index;
        }

        static std::uint8_t* slab_of(void* block)
        {
            return reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uintptr_t>(block) & ~(SLAB_BYTES - 1));
        }

        void* take(std::size_t size)
        {
            if (size > LARGE_FROM) {
                const std::size_t bytes = (size + SLAB_HEADER + SLAB_BYTES - 1) & ~(SLAB_BYTES - 1);
                auto* region = static_cast<std::uint8_t*>(std::aligned_alloc(SLAB_BYTES, bytes));
                if (!region)
                    return nullptr;
                region[0] = LARGE;
                m_large.insert(region);
                return region + SLAB_HEADER;
            }
            std::size_t rounded = 0;
            const std::size_t index = class_of(size, rounded);
            Class& c = m_classes[index];
            if (c.free) {
                void* block = c.free;
                c.free = *static_cast<void**>(block);
                return block;
            }
            // A class without a slab yet has neither pointer set, and the difference of two null pointers is 0.
            if (static_cast<std::size_t>(c.end - c.next) < rounded) {
                std::uint8_t* slab = new_slab();
                if (!slab)
                    return nullptr;
                slab[0] = static_cast<std::uint8_t>(index);
                c.next = slab + SLAB_HEADER;
                c.end = slab + SLAB_BYTES;
            }
            void* block = c.next;
            c.next += rounded;
            return block;
        }

        // Slabs are cut from regions of 2 MiB, so the system allocator sees few, large requests. The regions are
        // offered to the kernel as huge pages: a large tree otherwise takes a page fault for every 4 KiB it
        // first touches, which costs as much time again as building it. Real web pages of some tens of KB gain
        // about a fifth of their time the same way, for a peak of a few MiB more than the general allocator's.
        std::uint8_t* new_slab()
        {
            constexpr std::size_t SLABS_PER_REGION = 32;
            constexpr std::size_t REGION_BYTES = SLAB_BYTES * SLABS_PER_REGION;
            if (m_region_left == 0) {
                auto* region = static_cast<std::uint8_t*>(std::aligned_alloc(REGION_BYTES, REGION_BYTES));
                if (!region)
                    return nullptr;
                ::madvise(region, REGION_BYTES, MADV_HUGEPAGE);
                m_slabs.push_back(region);
                m_region_next = region;
                m_region_left = SLABS_PER_REGION;
            }
            std::uint8_t* slab = m_region_next;
            m_region_next += SLAB_BYTES;
            --m_region_left;
            return slab;
        }

        void give_back(void* block)
        {
            if (!block)
                return;
            std::uint8_t* slab = slab_of(block);
            if (slab[0] == LARGE) {
                m_large.erase(slab);
                std::free(slab);
                return;
            }
            Class& c = m_classes[slab[0]];
            *static_cast<void**>(block) = c.free;
            c.free = block;
        }

        struct Class {
            void* free = nullptr;
            std::uint8_t* next = nullptr;
            std::uint8_t* end = nullptr;
        };
        std::array<Class, 64> m_classes {};
        std::vector<void*> m_slabs; // the regions
        std::uint8_t* m_region_next = nullptr;
        std::size_t m_region_left = 0;
        std::unordered_set<void*> m_large;
    };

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
    TreeArena arena;
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &TreeArena::allocate;
    options.deallocator = &TreeArena::deallocate;
    options.userdata = &arena;
    // Parse errors are of no use here, and recording every one of them in a damaged file costs memory.
    options.max_errors = 0;
    // The parser's tree is freed with its arena, all at once, when this returns.
    const GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
    if (!output)
        return std::nullopt;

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
