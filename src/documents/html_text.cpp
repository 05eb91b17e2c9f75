#include "documents/html_text.hpp"

#include "core/fs.hpp"
#include "core/utf8.hpp"

#include <gumbo.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestrune {

namespace {

    constexpr std::string_view NO_ROOM_ERROR = "Failed to render HTML: the layout leaves no room for text";
    constexpr std::string_view TOO_DEEP_ERROR = "Failed to render HTML: the document is nested too deeply";

    // The parser slows down with the square of the nesting depth and the renderer recurses once per level,
    // so documents nested deeper than any real page are refused before either runs.
    constexpr std::size_t MAX_NESTING = 1024;
    constexpr std::size_t MAX_RENDER_DEPTH = 2 * MAX_NESTING + 16;

    struct LayoutError {
        std::string_view text;
    };

    // ---- nesting estimate -------------------------------------------------------------------------------

    bool ascii_iequal(std::string_view a, std::string_view b)
    {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            char x = a[i];
            char y = b[i];
            if (x >= 'A' && x <= 'Z')
                x = static_cast<char>(x - 'A' + 'a');
            if (y >= 'A' && y <= 'Z')
                y = static_cast<char>(y - 'A' + 'a');
            if (x != y)
                return false;
        }
        return true;
    }

    bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names)
    {
        return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return ascii_iequal(name, n); });
    }

    bool is_alpha(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }

    // An upper bound on how deep the parser will nest elements: start tags open a level, end tags close
    // one, and tags that never hold children or that close their open siblings by themselves count nothing.
    std::size_t estimated_nesting(std::string_view html)
    {
        std::size_t depth = 0;
        std::size_t deepest = 0;
        std::size_t i = 0;
        while ((i = html.find('<', i)) != std::string_view::npos) {
            ++i;
            if (html.substr(i, 3) == "!--") {
                const auto end = html.find("-->", i + 3);
                if (end == std::string_view::npos)
                    break;
                i = end + 3;
                continue;
            }
            const bool closing = i < html.size() && html[i] == '/';
            if (closing)
                ++i;
            if (i >= html.size() || !is_alpha(html[i]))
                continue;
            const std::size_t name_start = i;
            while (i < html.size() && (is_alpha(html[i]) || (html[i] >= '0' && html[i] <= '9') || html[i] == '-'))
                ++i;
            const std::string_view name = html.substr(name_start, i - name_start);
            const auto tag_end = html.find('>', i);
            if (tag_end == std::string_view::npos)
                break;
            const bool self_closing = tag_end > 0 && html[tag_end - 1] == '/';
            i = tag_end + 1;
            if (closing) {
                if (depth > 0)
                    --depth;
                continue;
            }
            if (is_one_of(name, { "script", "style", "textarea", "title", "xmp", "plaintext" })) {
                // Raw text: nothing inside is a tag.
                std::size_t j = i;
                for (;;) {
                    j = html.find("</", j);
                    if (j == std::string_view::npos || ascii_iequal(html.substr(j + 2, name.size()), name))
                        break;
                    j += 2;
                }
                if (j == std::string_view::npos)
                    break;
                i = j;
                continue;
            }
            if (self_closing
                || is_one_of(name,
                    { "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source",
                        "track", "wbr", "p", "li", "dt", "dd", "option", "optgroup", "tr", "td", "th", "thead", "tbody",
                        "tfoot", "colgroup", "caption", "rb", "rt", "rp", "rtc" }))
                continue;
            deepest = std::max(deepest, ++depth);
        }
        return deepest;
    }

    // ---- text measurement and wrapping --------------------------------------------------------------------

    std::size_t text_width(std::string_view text)
    {
        return utf8_code_points(text);
    }

    // Byte offset after the first `count` code points of valid UTF-8 text.
    std::size_t prefix_bytes(std::string_view text, std::size_t count)
    {
        std::size_t pos = 0;
        while (count > 0 && pos < text.size()) {
            const std::size_t len = utf8_sequence_length(text, pos);
            pos += len == 0 ? 1 : len;
            --count;
        }
        return pos;
    }

    bool is_html_space(char c)
    {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
    }

    // No-break spaces are kept inside words while wrapping and shown as plain spaces afterwards.
    std::string show_no_break_spaces(std::string line)
    {
        std::string out;
        out.reserve(line.size());
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (static_cast<unsigned char>(line[i]) == 0xC2 && i + 1 < line.size()
                && static_cast<unsigned char>(line[i + 1]) == 0xA0) {
                out.push_back(' ');
                ++i;
            } else {
                out.push_back(line[i]);
            }
        }
        return out;
    }

    // Greedy word wrap; a word longer than the width is cut.
    void wrap_words(std::string_view line, std::size_t width, std::vector<std::string>& out)
    {
        std::string current;
        std::size_t current_width = 0;
        std::size_t pos = 0;
        while (pos < line.size()) {
            while (pos < line.size() && line[pos] == ' ')
                ++pos;
            if (pos >= line.size())
                break;
            auto end = line.find(' ', pos);
            if (end == std::string_view::npos)
                end = line.size();
            std::string_view word = line.substr(pos, end - pos);
            pos = end;
            std::size_t w = text_width(word);
            if (current_width > 0 && current_width + 1 + w <= width) {
                current.push_back(' ');
                current += word;
                current_width += 1 + w;
                continue;
            }
            if (current_width > 0) {
                out.push_back(show_no_break_spaces(std::move(current)));
                current.clear();
                current_width = 0;
            }
            while (w > width) {
                const std::size_t cut = prefix_bytes(word, width);
                out.push_back(show_no_break_spaces(std::string(word.substr(0, cut))));
                word.remove_prefix(cut);
                w -= width;
            }
            current = word;
            current_width = w;
        }
        if (current_width > 0)
            out.push_back(show_no_break_spaces(std::move(current)));
    }

    // Preformatted lines keep their spaces; only lines wider than the width are cut.
    void wrap_preformatted(std::string_view line, std::size_t width, std::vector<std::string>& out)
    {
        std::size_t w = text_width(line);
        if (w == 0) {
            out.emplace_back();
            return;
        }
        while (w > 0) {
            const std::size_t take = std::min(w, width);
            const std::size_t cut = prefix_bytes(line, take);
            out.emplace_back(line.substr(0, cut));
            line.remove_prefix(cut);
            w -= take;
        }
    }

    // ---- block output ----------------------------------------------------------------------------------

    // Lines of one block, with blank lines between blocks that ask for them (paragraphs, lists, tables),
    // never at the start or end.
    class BlockOut {
    public:
        BlockOut() = default;
        // The document's own lines go straight into the text, each ended by a line feed; only nested blocks,
        // which are indented or laid into table cells afterwards, keep theirs as a list.
        explicit BlockOut(std::string* text)
            : m_text(text)
        {
        }
        void margin()
        {
            if (m_count > 0)
                m_blank_pending = true;
        }
        void add(std::string line)
        {
            if (m_blank_pending) {
                emit({});
                m_blank_pending = false;
            }
            emit(std::move(line));
        }
        void add_all(std::vector<std::string> lines)
        {
            for (auto& l : lines)
                add(std::move(l));
        }
        std::vector<std::string>& lines() { return m_lines; }

    private:
        void emit(std::string line)
        {
            ++m_count;
            if (m_text) {
                *m_text += line;
                m_text->push_back('\n');
            } else {
                m_lines.push_back(std::move(line));
            }
        }

        std::string* m_text = nullptr;
        std::vector<std::string> m_lines;
        std::size_t m_count = 0;
        bool m_blank_pending = false;
    };

    // Inline content waiting to be wrapped: logical lines separated by <br>.
    class InlineText {
    public:
        void text(std::string_view s, bool preformatted)
        {
            // The parser writes a numeric character reference too large for its counter as a stray byte, so its
            // text is not always UTF-8; made valid here, every width below counts real characters.
            std::string valid;
            if (!is_valid_utf8(s)) {
                valid = utf8_lossy(s);
                s = valid;
            }
            for (char c : s) {
                if (preformatted) {
                    if (c == '\n') {
                        line_break();
                        continue;
                    }
                    if (c == '\r')
                        continue;
                    m_lines.back().text.push_back(c);
                    m_lines.back().pre = true;
                    m_any = true;
                    continue;
                }
                if (is_html_space(c)) {
                    if (!m_lines.back().text.empty())
                        m_space_pending = true;
                    continue;
                }
                if (m_space_pending) {
                    m_lines.back().text.push_back(' ');
                    m_space_pending = false;
                }
                m_lines.back().text.push_back(c);
                m_any = true;
            }
        }
        void line_break()
        {
            m_lines.emplace_back();
            m_space_pending = false;
            m_any = true;
        }
        void flush(BlockOut& out, std::size_t width)
        {
            if (m_any) {
                // A break at the very end of a block adds no empty line.
                if (m_lines.size() > 1 && m_lines.back().text.empty())
                    m_lines.pop_back();
                std::vector<std::string> wrapped;
                for (const auto& l : m_lines) {
                    if (l.pre) {
                        wrap_preformatted(l.text, width, wrapped);
                    } else {
                        const std::size_t before = wrapped.size();
                        wrap_words(l.text, width, wrapped);
                        if (wrapped.size() == before)
                            wrapped.emplace_back();
                    }
                }
                out.add_all(std::move(wrapped));
            }
            m_lines.assign(1, Line {});
            m_space_pending = false;
            m_any = false;
        }
        bool at_line_start() const { return m_lines.back().text.empty(); }

    private:
        struct Line {
            std::string text;
            bool pre = false;
        };
        std::vector<Line> m_lines { Line {} };
        bool m_space_pending = false;
        bool m_any = false;
    };

    // ---- element kinds ------------------------------------------------------------------------------------

    bool is_skipped(GumboTag tag)
    {
        switch (tag) {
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

    // Blocks set apart from their neighbours by an empty line.
    bool has_margin(GumboTag tag)
    {
        switch (tag) {
        case GUMBO_TAG_P:
        case GUMBO_TAG_H1:
        case GUMBO_TAG_H2:
        case GUMBO_TAG_H3:
        case GUMBO_TAG_H4:
        case GUMBO_TAG_H5:
        case GUMBO_TAG_H6:
        case GUMBO_TAG_UL:
        case GUMBO_TAG_OL:
        case GUMBO_TAG_DL:
        case GUMBO_TAG_BLOCKQUOTE:
        case GUMBO_TAG_PRE:
        case GUMBO_TAG_TABLE:
        case GUMBO_TAG_HR:
        case GUMBO_TAG_FIGURE:
            return true;
        default:
            return false;
        }
    }

    // Blocks that start and end their own lines.
    bool is_block(GumboTag tag)
    {
        if (has_margin(tag))
            return true;
        switch (tag) {
        case GUMBO_TAG_HTML:
        case GUMBO_TAG_BODY:
        case GUMBO_TAG_DIV:
        case GUMBO_TAG_SECTION:
        case GUMBO_TAG_ARTICLE:
        case GUMBO_TAG_NAV:
        case GUMBO_TAG_ASIDE:
        case GUMBO_TAG_HEADER:
        case GUMBO_TAG_FOOTER:
        case GUMBO_TAG_MAIN:
        case GUMBO_TAG_ADDRESS:
        case GUMBO_TAG_HGROUP:
        case GUMBO_TAG_LI:
        case GUMBO_TAG_DT:
        case GUMBO_TAG_DD:
        case GUMBO_TAG_FIGCAPTION:
        case GUMBO_TAG_FORM:
        case GUMBO_TAG_FIELDSET:
        case GUMBO_TAG_LEGEND:
        case GUMBO_TAG_DETAILS:
        case GUMBO_TAG_SUMMARY:
        case GUMBO_TAG_CENTER:
        case GUMBO_TAG_CAPTION:
        case GUMBO_TAG_TR:
        case GUMBO_TAG_TD:
        case GUMBO_TAG_TH:
        case GUMBO_TAG_THEAD:
        case GUMBO_TAG_TBODY:
        case GUMBO_TAG_TFOOT:
        case GUMBO_TAG_MENU:
        case GUMBO_TAG_DIR:
        case GUMBO_TAG_OPTION:
        case GUMBO_TAG_OPTGROUP:
        case GUMBO_TAG_TEXTAREA:
            return true;
        default:
            return false;
        }
    }

    int heading_level(GumboTag tag)
    {
        switch (tag) {
        case GUMBO_TAG_H1:
            return 1;
        case GUMBO_TAG_H2:
            return 2;
        case GUMBO_TAG_H3:
            return 3;
        case GUMBO_TAG_H4:
            return 4;
        case GUMBO_TAG_H5:
            return 5;
        case GUMBO_TAG_H6:
            return 6;
        default:
            return 0;
        }
    }

    const GumboVector* children_of(const GumboNode* node)
    {
        if (node->type == GUMBO_NODE_DOCUMENT)
            return &node->v.document.children;
        if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE)
            return &node->v.element.children;
        return nullptr;
    }

    const GumboNode* child_at(const GumboVector* v, unsigned i)
    {
        return static_cast<const GumboNode*>(v->data[i]);
    }

    std::string_view attribute_value(const GumboNode* node, const char* name)
    {
        const GumboAttribute* attr = gumbo_get_attribute(&node->v.element.attributes, name);
        return attr && attr->value ? std::string_view(attr->value) : std::string_view();
    }

    bool is_html_element(const GumboNode* node)
    {
        return node->type == GUMBO_NODE_ELEMENT && node->v.element.tag_namespace == GUMBO_NAMESPACE_HTML;
    }

    // ---- renderer -------------------------------------------------------------------------------------

    std::vector<std::string> prefixed(std::vector<std::string> lines, std::string_view first, std::string_view rest)
    {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::string line(i == 0 ? first : rest);
            line += lines[i];
            while (!line.empty() && line.back() == ' ')
                line.pop_back();
            lines[i] = std::move(line);
        }
        return lines;
    }

    class Renderer {
    public:
        std::string render_document(const GumboNode* node, std::size_t width, std::size_t expected_size)
        {
            // The text is seldom longer than the markup it comes from; room for that much at once spares
            // copying it over on each growth and touching fresh memory for every copy.
            std::string text;
            text.reserve(expected_size);
            Flow flow { width, BlockOut(&text), {}, false };
            walk_children(node, flow, 0);
            flow.inl.flush(flow.out, width);
            return text;
        }

    private:
        struct Flow {
            std::size_t width;
            BlockOut out;
            InlineText inl;
            bool preformatted;
        };

        static void check_depth(std::size_t depth)
        {
            if (depth > MAX_RENDER_DEPTH)
                throw LayoutError { TOO_DEEP_ERROR };
        }

        static std::size_t narrower(std::size_t width, std::size_t indent)
        {
            if (width <= indent)
                throw LayoutError { NO_ROOM_ERROR };
            return width - indent;
        }

        void walk_children(const GumboNode* node, Flow& flow, std::size_t depth)
        {
            const GumboVector* children = children_of(node);
            if (!children)
                return;
            for (unsigned i = 0; i < children->length; ++i)
                walk(child_at(children, i), flow, depth + 1);
        }

        // A nested block rendered on its own at the given width.
        std::vector<std::string> sub_block(
            const GumboNode* node, std::size_t width, bool preformatted, std::size_t depth)
        {
            Flow inner { width, {}, {}, preformatted };
            walk_children(node, inner, depth);
            inner.inl.flush(inner.out, width);
            return std::move(inner.out.lines());
        }

        void walk(const GumboNode* node, Flow& flow, std::size_t depth)
        {
            check_depth(depth);
            switch (node->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_CDATA:
            case GUMBO_NODE_WHITESPACE:
                flow.inl.text(node->v.text.text, flow.preformatted);
                return;
            case GUMBO_NODE_ELEMENT:
                break;
            default:
                return;
            }
            if (!is_html_element(node))
                return;
            const GumboTag tag = node->v.element.tag;
            if (is_skipped(tag))
                return;
            if (tag == GUMBO_TAG_BR) {
                flow.inl.line_break();
                return;
            }
            if (tag == GUMBO_TAG_IMG) {
                const auto alt = attribute_value(node, "alt");
                if (!alt.empty()) {
                    if (!flow.inl.at_line_start())
                        flow.inl.text(" ", false);
                    flow.inl.text(alt, false);
                    flow.inl.text(" ", false);
                }
                return;
            }
            if (!is_block(tag)) {
                walk_children(node, flow, depth);
                return;
            }

            // A list inside a list item continues the outer list without blank lines around it.
            const bool nested_list = m_list_depth > 0
                && (tag == GUMBO_TAG_UL || tag == GUMBO_TAG_OL || tag == GUMBO_TAG_MENU || tag == GUMBO_TAG_DIR);
            const bool margin = has_margin(tag) && !nested_list;
            flow.inl.flush(flow.out, flow.width);
            if (margin)
                flow.out.margin();
            render_block_element(node, tag, flow, depth);
            flow.inl.flush(flow.out, flow.width);
            if (margin)
                flow.out.margin();
        }

        void render_block_element(const GumboNode* node, GumboTag tag, Flow& flow, std::size_t depth)
        {
            if (const int level = heading_level(tag); level > 0) {
                const std::string marks(static_cast<std::size_t>(level), '#');
                const std::size_t indent = marks.size() + 1;
                auto lines = sub_block(node, narrower(flow.width, indent), false, depth);
                if (!lines.empty())
                    flow.out.add_all(prefixed(std::move(lines), marks + " ", std::string(indent, ' ')));
                return;
            }
            switch (tag) {
            case GUMBO_TAG_HR:
                flow.out.add(std::string(flow.width, '-'));
                return;
            case GUMBO_TAG_PRE:
            case GUMBO_TAG_TEXTAREA:
                flow.out.add_all(sub_block(node, flow.width, true, depth));
                return;
            case GUMBO_TAG_BLOCKQUOTE:
                flow.out.add_all(
                    prefixed(sub_block(node, narrower(flow.width, 2), flow.preformatted, depth), "> ", "> "));
                return;
            case GUMBO_TAG_DD:
                flow.out.add_all(
                    prefixed(sub_block(node, narrower(flow.width, 2), flow.preformatted, depth), "  ", "  "));
                return;
            case GUMBO_TAG_UL:
            case GUMBO_TAG_OL:
            case GUMBO_TAG_MENU:
            case GUMBO_TAG_DIR:
                render_list(node, tag == GUMBO_TAG_OL, flow, depth);
                return;
            case GUMBO_TAG_TABLE:
                render_table(node, flow, depth);
                return;
            default:
                walk_children(node, flow, depth);
                return;
            }
        }

        void render_list(const GumboNode* list, bool ordered, Flow& flow, std::size_t depth)
        {
            long long number = 1;
            if (ordered) {
                const auto start = attribute_value(list, "start");
                long long parsed = 0;
                const auto res = std::from_chars(start.data(), start.data() + start.size(), parsed);
                if (!start.empty() && res.ec == std::errc() && parsed > -1000000000 && parsed < 1000000000)
                    number = parsed;
            }
            const GumboVector* children = children_of(list);
            if (!children)
                return;
            for (unsigned i = 0; i < children->length; ++i) {
                const GumboNode* child = child_at(children, i);
                if (!is_html_element(child) || child->v.element.tag != GUMBO_TAG_LI) {
                    walk(child, flow, depth + 1);
                    continue;
                }
                check_depth(depth + 1);
                flow.inl.flush(flow.out, flow.width);
                const std::string marker = ordered ? std::to_string(number++) + ". " : std::string("* ");
                const std::size_t indent = marker.size();
                ++m_list_depth;
                auto lines = sub_block(child, narrower(flow.width, indent), flow.preformatted, depth + 1);
                --m_list_depth;
                if (lines.empty())
                    lines.emplace_back();
                flow.out.add_all(prefixed(std::move(lines), marker, std::string(indent, ' ')));
            }
        }

        // ---- tables -----------------------------------------------------------------------------------

        void collect_rows(const GumboNode* node, std::vector<std::vector<const GumboNode*>>& rows,
            std::vector<const GumboNode*>& captions, std::size_t depth)
        {
            check_depth(depth);
            const GumboVector* children = children_of(node);
            if (!children)
                return;
            for (unsigned i = 0; i < children->length; ++i) {
                const GumboNode* child = child_at(children, i);
                if (!is_html_element(child))
                    continue;
                switch (child->v.element.tag) {
                case GUMBO_TAG_THEAD:
                case GUMBO_TAG_TBODY:
                case GUMBO_TAG_TFOOT:
                    collect_rows(child, rows, captions, depth + 1);
                    break;
                case GUMBO_TAG_CAPTION:
                    captions.push_back(child);
                    break;
                case GUMBO_TAG_TR: {
                    std::vector<const GumboNode*> cells;
                    const GumboVector* cell_nodes = children_of(child);
                    for (unsigned k = 0; cell_nodes && k < cell_nodes->length; ++k) {
                        const GumboNode* cell = child_at(cell_nodes, k);
                        if (is_html_element(cell)
                            && (cell->v.element.tag == GUMBO_TAG_TD || cell->v.element.tag == GUMBO_TAG_TH))
                            cells.push_back(cell);
                    }
                    rows.push_back(std::move(cells));
                    break;
                }
                default:
                    break;
                }
            }
        }

        void render_table(const GumboNode* table, Flow& flow, std::size_t depth)
        {
            std::vector<std::vector<const GumboNode*>> rows;
            std::vector<const GumboNode*> captions;
            collect_rows(table, rows, captions, depth + 1);
            for (const GumboNode* caption : captions)
                flow.out.add_all(sub_block(caption, flow.width, false, depth + 1));

            std::size_t columns = 0;
            for (const auto& r : rows)
                columns = std::max(columns, r.size());
            if (columns == 0)
                return;
            constexpr std::string_view SEPARATOR = " | ";
            const std::size_t separators = SEPARATOR.size() * (columns - 1);
            if (flow.width < separators + columns)
                throw LayoutError { NO_ROOM_ERROR };
            const std::size_t available = flow.width - separators;

            // Each column asks for the width of its widest unwrapped content; when they do not all fit,
            // the narrow columns keep theirs and the rest share what is left equally.
            std::vector<std::size_t> wanted(columns, 1);
            for (const auto& r : rows)
                for (std::size_t c = 0; c < r.size(); ++c)
                    wanted[c] = std::max(wanted[c], std::min(natural_width(r[c], depth + 2, false), available));
            std::vector<std::size_t> widths(columns, 0);
            std::vector<std::size_t> order(columns);
            for (std::size_t c = 0; c < columns; ++c)
                order[c] = c;
            std::stable_sort(
                order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return wanted[a] < wanted[b]; });
            std::size_t left = available;
            for (std::size_t k = 0; k < columns; ++k) {
                const std::size_t c = order[k];
                const std::size_t share = left / (columns - k);
                widths[c] = std::max<std::size_t>(1, std::min(wanted[c], share));
                left -= widths[c];
            }

            for (const auto& r : rows) {
                std::vector<std::vector<std::string>> cell_lines(columns);
                std::size_t height = 0;
                for (std::size_t c = 0; c < r.size(); ++c) {
                    cell_lines[c] = sub_block(r[c], widths[c], false, depth + 2);
                    height = std::max(height, cell_lines[c].size());
                }
                for (std::size_t line = 0; line < height; ++line) {
                    std::string text;
                    for (std::size_t c = 0; c < columns; ++c) {
                        if (c > 0)
                            text += SEPARATOR;
                        const std::string& piece = line < cell_lines[c].size() ? cell_lines[c][line] : std::string();
                        text += piece;
                        const std::size_t w = text_width(piece);
                        if (w < widths[c])
                            text.append(widths[c] - w, ' ');
                    }
                    while (!text.empty() && text.back() == ' ')
                        text.pop_back();
                    flow.out.add(std::move(text));
                }
            }
        }

        // The width a node's content takes when nothing wraps, remembered per node so nested tables are
        // measured once. The cells of the table being laid out are measured only here, so a large table's
        // cells need not be remembered (`remember` false); what its nested tables hold still is.
        std::size_t natural_width(const GumboNode* node, std::size_t depth, bool remember = true)
        {
            if (auto it = m_natural.find(node); it != m_natural.end())
                return it->second;
            check_depth(depth);
            std::size_t widest = 0;
            std::size_t current = 0;
            measure_children(node, widest, current, depth + 1);
            widest = std::max(widest, current);
            if (remember)
                m_natural.emplace(node, widest);
            return widest;
        }

        void measure_children(const GumboNode* node, std::size_t& widest, std::size_t& current, std::size_t depth)
        {
            const GumboVector* children = children_of(node);
            if (!children)
                return;
            for (unsigned i = 0; i < children->length; ++i)
                measure(child_at(children, i), widest, current, depth);
        }

        void measure(const GumboNode* node, std::size_t& widest, std::size_t& current, std::size_t depth)
        {
            check_depth(depth);
            if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_CDATA) {
                // Collapsed white space is close enough to the width the text will take.
                std::string_view text = node->v.text.text;
                bool space = false;
                for (std::size_t i = 0; i < text.size(); ++i) {
                    if (text[i] == '\n' || text[i] == '\r') {
                        widest = std::max(widest, current);
                        current = 0;
                        continue;
                    }
                    if (is_html_space(text[i])) {
                        space = true;
                        continue;
                    }
                    if ((static_cast<unsigned char>(text[i]) & 0xC0U) == 0x80U)
                        continue;
                    current += space ? 2 : 1;
                    space = false;
                }
                return;
            }
            if (!is_html_element(node))
                return;
            const GumboTag tag = node->v.element.tag;
            if (is_skipped(tag))
                return;
            if (tag == GUMBO_TAG_BR) {
                widest = std::max(widest, current);
                current = 0;
                return;
            }
            if (tag == GUMBO_TAG_IMG) {
                current += text_width(attribute_value(node, "alt")) + 1;
                return;
            }
            if (!is_block(tag)) {
                measure_children(node, widest, current, depth + 1);
                return;
            }
            widest = std::max(widest, current);
            current = 0;
            std::size_t inner = 0;
            if (tag == GUMBO_TAG_TABLE) {
                std::vector<std::vector<const GumboNode*>> rows;
                std::vector<const GumboNode*> captions;
                collect_rows(node, rows, captions, depth + 1);
                std::vector<std::size_t> cols;
                for (const auto& r : rows) {
                    if (cols.size() < r.size())
                        cols.resize(r.size(), 1);
                    for (std::size_t c = 0; c < r.size(); ++c)
                        cols[c] = std::max(cols[c], natural_width(r[c], depth + 1));
                }
                for (std::size_t c = 0; c < cols.size(); ++c)
                    inner += cols[c] + (c > 0 ? 3 : 0);
            } else {
                std::size_t indent = 0;
                if (const int level = heading_level(tag); level > 0)
                    indent = static_cast<std::size_t>(level) + 1;
                else if (tag == GUMBO_TAG_BLOCKQUOTE || tag == GUMBO_TAG_DD || tag == GUMBO_TAG_LI)
                    indent = 4;
                inner = natural_width(node, depth + 1) + indent;
            }
            widest = std::max(widest, inner);
        }

        std::unordered_map<const GumboNode*, std::size_t> m_natural;
        std::size_t m_list_depth = 0;
    };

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
        // first touches, which costs as much time again as building it.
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

} // namespace

Result<std::string> render_html_text(std::string_view html, std::size_t width)
{
    if (estimated_nesting(html) > MAX_NESTING)
        return fail(std::string(TOO_DEEP_ERROR));
    TreeArena arena;
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &TreeArena::allocate;
    options.deallocator = &TreeArena::deallocate;
    options.userdata = &arena;
    // Parse errors are of no use here, and recording every one of them in a damaged file costs memory.
    options.max_errors = 0;
    // The tree is freed with its arena, all at once.
    const GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
    if (!output)
        return fail("Failed to render HTML: the document could not be parsed");
    try {
        if (width == 0)
            throw LayoutError { NO_ROOM_ERROR };
        Renderer renderer;
        return renderer.render_document(output->document, width, html.size());
    } catch (const LayoutError& e) {
        return fail(std::string(e.text));
    }
}

Result<std::string> extract_html_text(const std::string& path)
{
    auto bytes = read_file_bytes(std::filesystem::path(path));
    if (!bytes)
        return fail(bytes.error());
    const std::string text = is_valid_utf8(*bytes) ? std::move(*bytes) : utf8_lossy(*bytes);
    return render_html_text(text, HTML_TEXT_WIDTH);
}

} // namespace kestrune
