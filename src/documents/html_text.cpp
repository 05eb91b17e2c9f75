#include "documents/html_text.hpp"

#include "documents/html_blocks.hpp"
#include "documents/html_charset.hpp"
#include "documents/html_elements.hpp"
#include "documents/html_nesting.hpp"
#include "documents/html_tree.hpp"
#include "documents/html_wrap.hpp"

#include "core/fs.hpp"
#include "core/utf8.hpp"

#include <gumbo.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kestrune {

namespace {

    using namespace html_render;

    constexpr std::string_view NO_ROOM_ERROR = "Failed to render HTML: the layout leaves no room for text";
    constexpr std::string_view TOO_DEEP_ERROR = "Failed to render HTML: the document is nested too deeply";

    // The parser slows down with the square of the nesting depth, so documents nested deeper than any real page
    // are refused before it runs. The renderer recurses up to three times for each level counted there (a table,
    // the cell it adds and what the cell holds), and guards its own depth against what the count does not see.
    constexpr std::size_t MAX_NESTING = 1024;
    constexpr std::size_t MAX_RENDER_DEPTH = 3 * MAX_NESTING + 16;

    // Lists, quotations and headings indent their text only while that leaves it this many characters, or half the
    // width of the table cell (or page) they stand in where that is narrower than twice as much: deeper ones keep
    // the width they are given, without their indentation and marks, rather than squeeze their words into ever
    // fewer characters (or none).
    constexpr std::size_t MIN_TEXT_WIDTH = 20;

    std::size_t min_text_width(std::size_t width)
    {
        return std::max<std::size_t>(1, std::min(MIN_TEXT_WIDTH, width / 2));
    }

    struct LayoutError {
        std::string_view text;
    };

    using NodeId = std::uint32_t;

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
            Flow flow { width, min_text_width(width), BlockOut(&text), {}, false };
            walk_children(0, flow, 0);
            flow.inl.flush(flow.out, width);
            return text;
        }

    private:
        struct Flow {
            std::size_t width;
            std::size_t min_text; // the narrowest width an indentation may leave
            BlockOut out;
            InlineText inl;
            bool preformatted;
        };

        static void check_depth(std::size_t depth)
        {
            if (depth > MAX_RENDER_DEPTH)
                throw LayoutError { TOO_DEEP_ERROR };
        }

        static bool room_to_indent(const Flow& flow, std::size_t indent)
        {
            return flow.width >= indent + flow.min_text;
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
        std::vector<std::string> sub_block(
            NodeId node, std::size_t width, std::size_t min_text, bool preformatted, std::size_t depth)
        {
            Flow inner { width, min_text, {}, {}, preformatted };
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
                if (!room_to_indent(flow, indent)) {
                    flow.out.add_all(sub_block(node, flow.width, flow.min_text, false, depth));
                    return;
                }
                auto lines = sub_block(node, flow.width - indent, flow.min_text, false, depth);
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
                flow.out.add_all(sub_block(node, flow.width, flow.min_text, true, depth));
                return;
            case GUMBO_TAG_BLOCKQUOTE:
                indented_block(node, flow, "> ", depth);
                return;
            case GUMBO_TAG_DD:
                indented_block(node, flow, "  ", depth);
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

        // A block whose every line starts with the prefix, or the bare block where that leaves too little room.
        void indented_block(NodeId node, Flow& flow, std::string_view prefix, std::size_t depth)
        {
            if (!room_to_indent(flow, prefix.size())) {
                flow.out.add_all(sub_block(node, flow.width, flow.min_text, flow.preformatted, depth));
                return;
            }
            flow.out.add_all(prefixed(
                sub_block(node, flow.width - prefix.size(), flow.min_text, flow.preformatted, depth), prefix, prefix));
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
                const bool room = room_to_indent(flow, indent);
                ++m_list_depth;
                auto lines = sub_block(
                    child, room ? flow.width - indent : flow.width, flow.min_text, flow.preformatted, depth + 1);
                --m_list_depth;
                if (lines.empty())
                    lines.emplace_back();
                flow.out.add_all(
                    room ? prefixed(std::move(lines), marker, std::string(indent, ' ')) : std::move(lines));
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
                flow.out.add_all(sub_block(caption, flow.width, flow.min_text, false, depth + 1));

            std::size_t columns = 0;
            for (const auto& r : rows)
                columns = std::max(columns, r.size());
            if (columns == 0)
                return;
            constexpr std::string_view SEPARATOR = " | ";
            const std::size_t separators = SEPARATOR.size() * (columns - 1);
            if (flow.width < separators + columns) {
                render_rows_stacked(rows, flow, depth);
                return;
            }
            const std::size_t available = flow.width - separators;

            // Each column asks for the width of its widest unwrapped content and needs that of its longest word,
            // which it is never given less of. The need is capped at the width the columns share and no lower: a
            // lower cap would cut words that the rows laid out one under another keep whole, and a word wider than
            // that is cut in any layout (at the cap, its column leaves the others no room, so the table goes row by
            // row, where each cell has the whole width). When the columns cannot all have what they need, the rows
            // are laid out one under another.
            std::vector<std::size_t> wanted(columns, 1);
            std::vector<std::size_t> needed(columns, 1);
            // Each cell's longest word, kept for its layout below (the cells are not remembered with the others).
            std::vector<std::vector<std::size_t>> words(rows.size());
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const auto& r = rows[i];
                words[i].resize(r.size());
                for (std::size_t c = 0; c < r.size(); ++c) {
                    const Extent extent = extent_of(r[c], depth + 2, false);
                    wanted[c] = std::max(wanted[c], std::min(extent.natural, available));
                    needed[c] = std::max(needed[c], std::min(extent.word, available));
                    words[i][c] = extent.word;
                }
            }
            std::size_t all_needed = 0;
            for (std::size_t c = 0; c < columns; ++c) {
                wanted[c] = std::max(wanted[c], needed[c]);
                all_needed += needed[c];
            }
            if (all_needed > available) {
                render_rows_stacked(rows, flow, depth);
                return;
            }
            const std::vector<std::size_t> widths = column_widths(wanted, needed, available);

            for (std::size_t i = 0; i < rows.size(); ++i) {
                const auto& r = rows[i];
                std::vector<std::vector<std::string>> cell_lines(columns);
                std::size_t height = 0;
                for (std::size_t c = 0; c < r.size(); ++c) {
                    // Indentation inside the cell keeps room for the cell's longest word (where the column's
                    // longest word could be wider than the room it keeps anyway).
                    std::size_t min_text = min_text_width(widths[c]);
                    if (needed[c] > min_text)
                        min_text = std::max(min_text, words[i][c]);
                    cell_lines[c] = sub_block(r[c], widths[c], min_text, false, depth + 2);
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

        // The columns' widths within `available`, which holds every column's `needed` width: the columns that
        // want less than an equal share keep what they want and the rest share what is left equally, except that a
        // column never gets less than it needs: it gets that, and the others share the remainder.
        static std::vector<std::size_t> column_widths(
            const std::vector<std::size_t>& wanted, const std::vector<std::size_t>& needed, std::size_t available)
        {
            const std::size_t columns = wanted.size();
            std::vector<std::size_t> order(columns);
            for (std::size_t c = 0; c < columns; ++c)
                order[c] = c;
            std::stable_sort(
                order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return wanted[a] < wanted[b]; });
            std::vector<std::size_t> widths(columns, 0);
            std::vector<bool> held(columns, false); // at its needed width
            for (bool again = true; again;) {
                std::size_t left = available;
                std::size_t sharing = columns;
                for (std::size_t c = 0; c < columns; ++c)
                    if (held[c]) {
                        left -= needed[c];
                        --sharing;
                    }
                for (const std::size_t c : order) {
                    if (held[c]) {
                        widths[c] = needed[c];
                        continue;
                    }
                    const std::size_t share = left / sharing--;
                    widths[c] = std::max<std::size_t>(1, std::min(wanted[c], share));
                    left -= widths[c];
                }
                again = false;
                for (std::size_t c = 0; c < columns; ++c)
                    if (!held[c] && widths[c] < needed[c])
                        held[c] = again = true;
            }
            return widths;
        }

        // A table too wide for side-by-side columns: each row's cells one under another at the whole width, the
        // rows apart by an empty line.
        void render_rows_stacked(const std::vector<std::vector<NodeId>>& rows, Flow& flow, std::size_t depth)
        {
            for (const auto& r : rows) {
                flow.out.margin();
                for (const NodeId cell : r)
                    flow.out.add_all(sub_block(cell, flow.width, flow.min_text, false, depth + 2));
            }
        }

        // What a node's content takes: its width when nothing wraps, and the width of its longest word (the
        // narrowest it can be laid out in without cutting a word apart, indentation aside).
        struct Extent {
            std::size_t natural = 0;
            std::size_t word = 0;
        };

        // Measuring the content of a node: the widest line so far, the line and the word being measured, and the
        // longest word so far.
        struct Measure {
            std::size_t widest = 0;
            std::size_t current = 0;
            std::size_t word = 0;
            std::size_t longest = 0;

            void end_line()
            {
                widest = std::max(widest, current);
                current = 0;
                word = 0;
            }
        };

        static std::size_t longest_word(std::string_view text)
        {
            std::size_t longest = 0;
            std::size_t word = 0;
            for (const char c : text) {
                if (is_html_space(c))
                    word = 0;
                else if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U)
                    longest = std::max(longest, ++word);
            }
            return longest;
        }

        // The extent of a node's content, remembered per node so nested tables are measured once. The cells of the
        // table being laid out are measured only here, so a large table's cells need not be remembered (`remember`
        // false); what its nested tables hold still is.
        Extent extent_of(NodeId node, std::size_t depth, bool remember = true)
        {
            if (auto it = m_natural.find(node); it != m_natural.end())
                return it->second;
            check_depth(depth);
            Measure m;
            measure_children(node, m, depth + 1);
            const Extent extent { std::max(m.widest, m.current), m.longest };
            if (remember)
                m_natural.emplace(node, extent);
            return extent;
        }

        void measure_children(NodeId node, Measure& m, std::size_t depth)
        {
            for (NodeId child = at(node).first_child; child != 0; child = at(child).next_sibling)
                measure(child, m, depth);
        }

        void measure(NodeId node, Measure& m, std::size_t depth)
        {
            check_depth(depth);
            if (at(node).kind == HtmlNodeKind::text) {
                // Collapsed white space is close enough to the width the text will take.
                std::string_view text = m_tree.text(at(node));
                bool space = false;
                for (std::size_t i = 0; i < text.size(); ++i) {
                    if (text[i] == '\n' || text[i] == '\r') {
                        m.end_line();
                        continue;
                    }
                    if (is_html_space(text[i])) {
                        space = true;
                        m.word = 0;
                        continue;
                    }
                    if ((static_cast<unsigned char>(text[i]) & 0xC0U) == 0x80U)
                        continue;
                    m.current += space ? 2 : 1;
                    space = false;
                    m.longest = std::max(m.longest, ++m.word);
                }
                return;
            }
            if (at(node).kind == HtmlNodeKind::whitespace) {
                m.word = 0;
                return;
            }
            if (at(node).kind != HtmlNodeKind::element)
                return;
            const auto tag = static_cast<GumboTag>(at(node).tag);
            if (html_tag_hides_content(tag))
                return;
            if (tag == GUMBO_TAG_BR) {
                m.end_line();
                return;
            }
            if (tag == GUMBO_TAG_IMG) {
                // A text stands between spaces; an image without one adds nothing, not even a space.
                const auto alt = m_tree.text(at(node));
                m.current += text_width(alt) + 1;
                if (!alt.empty()) {
                    m.word = 0;
                    m.longest = std::max(m.longest, longest_word(alt));
                }
                return;
            }
            if (!is_block(tag)) {
                measure_children(node, m, depth + 1);
                return;
            }
            m.end_line();
            std::size_t inner = 0;
            if (tag == GUMBO_TAG_TABLE) {
                // Its columns side by side, or its cells one under another where they do not fit.
                std::vector<std::vector<NodeId>> rows;
                std::vector<NodeId> captions;
                collect_rows(node, rows, captions, depth + 1);
                std::vector<std::size_t> cols;
                for (const auto& r : rows) {
                    if (cols.size() < r.size())
                        cols.resize(r.size(), 1);
                    for (std::size_t c = 0; c < r.size(); ++c) {
                        const Extent cell = extent_of(r[c], depth + 1);
                        cols[c] = std::max(cols[c], cell.natural);
                        m.longest = std::max(m.longest, cell.word);
                    }
                }
                for (std::size_t c = 0; c < cols.size(); ++c)
                    inner += cols[c] + (c > 0 ? 3 : 0);
                for (const NodeId caption : captions)
                    m.longest = std::max(m.longest, extent_of(caption, depth + 1).word);
            } else {
                std::size_t indent = 0;
                if (const int level = heading_level(tag); level > 0)
                    indent = static_cast<std::size_t>(level) + 1;
                else if (tag == GUMBO_TAG_BLOCKQUOTE || tag == GUMBO_TAG_DD || tag == GUMBO_TAG_LI)
                    indent = 4;
                const Extent block = extent_of(node, depth + 1);
                inner = block.natural + indent;
                m.longest = std::max(m.longest, block.word);
            }
            m.widest = std::max(m.widest, inner);
        }

        const HtmlTree& m_tree;
        const HtmlNode* m_nodes;
        std::unordered_map<NodeId, Extent> m_natural;
        std::size_t m_list_depth = 0;
    };

} // namespace

Result<std::string> render_html_text(std::string_view html, std::size_t width)
{
    if (estimated_nesting(html, MAX_NESTING) > MAX_NESTING)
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
    return render_html_text(decode_html_bytes(std::move(bytes)), HTML_TEXT_WIDTH);
}

} // namespace kestrune
