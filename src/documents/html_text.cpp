#include "documents/html_text.hpp"

#include "documents/html_tree.hpp"

#include "core/fs.hpp"
#include "core/utf8.hpp"

#include <gumbo.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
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

    using NodeId = std::uint32_t;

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
        explicit Renderer(const HtmlTree& tree)
            : m_tree(tree)
            , m_nodes(tree.nodes.data())
        {
        }

        std::string render_document(std::size_t width, std::size_t expected_size)
        {
            // The text is seldom longer than the markup it comes from; room for that much at once spares
            // copying it over on each growth and touching fresh memory for every copy.
            std::string text;
            text.reserve(expected_size);
            Flow flow { width, BlockOut(&text), {}, false };
            walk_children(0, flow, 0);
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

        const HtmlNode& at(NodeId id) const { return m_nodes[id]; }

        bool is_element(NodeId id, GumboTag tag) const
        {
            return at(id).kind == HtmlNodeKind::element && at(id).tag == tag;
        }

        void walk_children(NodeId node, Flow& flow, std::size_t depth)
        {
            for (NodeId child = at(node).first_child; child != 0; child = at(child).next_sibling)
                walk(child, flow, depth + 1);
        }

        // A nested block rendered on its own at the given width.
        std::vector<std::string> sub_block(NodeId node, std::size_t width, bool preformatted, std::size_t depth)
        {
            Flow inner { width, {}, {}, preformatted };
            walk_children(node, inner, depth);
            inner.inl.flush(inner.out, width);
            return std::move(inner.out.lines());
        }

        void walk(NodeId node, Flow& flow, std::size_t depth)
        {
            check_depth(depth);
            switch (at(node).kind) {
            case HtmlNodeKind::text:
            case HtmlNodeKind::whitespace:
                flow.inl.text(m_tree.text(at(node)), flow.preformatted);
                return;
            case HtmlNodeKind::element:
                break;
            default:
                return;
            }
            const auto tag = static_cast<GumboTag>(at(node).tag);
            if (html_tag_hides_content(tag))
                return;
            if (tag == GUMBO_TAG_BR) {
                flow.inl.line_break();
                return;
            }
            if (tag == GUMBO_TAG_IMG) {
                const auto alt = m_tree.text(at(node));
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

        void render_block_element(NodeId node, GumboTag tag, Flow& flow, std::size_t depth)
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

        void render_list(NodeId list, bool ordered, Flow& flow, std::size_t depth)
        {
            long long number = 1;
            if (ordered) {
                const auto start = m_tree.text(at(list));
                long long parsed = 0;
                const auto res = std::from_chars(start.data(), start.data() + start.size(), parsed);
                if (!start.empty() && res.ec == std::errc() && parsed > -1000000000 && parsed < 1000000000)
                    number = parsed;
            }
            for (NodeId child = at(list).first_child; child != 0; child = at(child).next_sibling) {
                if (!is_element(child, GUMBO_TAG_LI)) {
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

        void collect_rows(
            NodeId node, std::vector<std::vector<NodeId>>& rows, std::vector<NodeId>& captions, std::size_t depth)
        {
            check_depth(depth);
            for (NodeId child = at(node).first_child; child != 0; child = at(child).next_sibling) {
                if (at(child).kind != HtmlNodeKind::element)
                    continue;
                switch (static_cast<GumboTag>(at(child).tag)) {
                case GUMBO_TAG_THEAD:
                case GUMBO_TAG_TBODY:
                case GUMBO_TAG_TFOOT:
                    collect_rows(child, rows, captions, depth + 1);
                    break;
                case GUMBO_TAG_CAPTION:
                    captions.push_back(child);
                    break;
                case GUMBO_TAG_TR: {
                    std::vector<NodeId> cells;
                    for (NodeId cell = at(child).first_child; cell != 0; cell = at(cell).next_sibling)
                        if (is_element(cell, GUMBO_TAG_TD) || is_element(cell, GUMBO_TAG_TH))
                            cells.push_back(cell);
                    rows.push_back(std::move(cells));
                    break;
                }
                default:
                    break;
                }
            }
        }

        void render_table(NodeId table, Flow& flow, std::size_t depth)
        {
            std::vector<std::vector<NodeId>> rows;
            std::vector<NodeId> captions;
            collect_rows(table, rows, captions, depth + 1);
            for (const NodeId caption : captions)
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
        std::size_t natural_width(NodeId node, std::size_t depth, bool remember = true)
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

        void measure_children(NodeId node, std::size_t& widest, std::size_t& current, std::size_t depth)
        {
            for (NodeId child = at(node).first_child; child != 0; child = at(child).next_sibling)
                measure(child, widest, current, depth);
        }

        void measure(NodeId node, std::size_t& widest, std::size_t& current, std::size_t depth)
        {
            check_depth(depth);
            if (at(node).kind == HtmlNodeKind::text) {
                // Collapsed white space is close enough to the width the text will take.
                std::string_view text = m_tree.text(at(node));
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
            if (at(node).kind != HtmlNodeKind::element)
                return;
            const auto tag = static_cast<GumboTag>(at(node).tag);
            if (html_tag_hides_content(tag))
                return;
            if (tag == GUMBO_TAG_BR) {
                widest = std::max(widest, current);
                current = 0;
                return;
            }
            if (tag == GUMBO_TAG_IMG) {
                current += text_width(m_tree.text(at(node))) + 1;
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
                std::vector<std::vector<NodeId>> rows;
                std::vector<NodeId> captions;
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

        const HtmlTree& m_tree;
        const HtmlNode* m_nodes;
        std::unordered_map<NodeId, std::size_t> m_natural;
        std::size_t m_list_depth = 0;
    };

} // namespace

Result<std::string> render_html_text(std::string_view html, std::size_t width)
{
    if (estimated_nesting(html) > MAX_NESTING)
        return fail(std::string(TOO_DEEP_ERROR));
    const std::optional<HtmlTree> tree = build_html_tree(html);
    if (!tree)
        return fail("Failed to render HTML: the document could not be parsed");
    try {
        if (width == 0)
            throw LayoutError { NO_ROOM_ERROR };
        Renderer renderer(*tree);
        return renderer.render_document(width, html.size());
    } catch (const LayoutError& e) {
        return fail(std::string(e.text));
    }
}

Result<std::string> extract_html_text(const std::string& path)
{
    KESTRUNE_TRY(bytes, read_file_bytes(std::filesystem::path(path)));
    const std::string text = is_valid_utf8(bytes) ? std::move(bytes) : utf8_lossy(bytes);
    return render_html_text(text, HTML_TEXT_WIDTH);
}

} // namespace kestrune
