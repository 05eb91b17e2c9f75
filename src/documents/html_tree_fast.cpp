// A builder of the renderer's tree for the markup most pages are made of: implied html, head and body, the end
// tags that may be left out (p, li, dd, dt, cells, rows, table sections), void elements, comments, the
// doctype, scripts and styles, the common character references. It follows the HTML5 tree construction only
// as far as that markup takes it, and gives up the moment the input asks for more (misnested or stray tags,
// anything a table would move out of itself, templates, forms inside forms, foreign content, unknown
// references, control characters...): the full parser then builds the tree. What it does build is, node for
// node, the tree the full parser's would convert to, which the tests and the fuzz target hold it to.

#include "documents/html_fast_elements.hpp"
#include "documents/html_fast_nodes.hpp"
#include "documents/html_fast_tokens.hpp"
#include "documents/html_tree.hpp"

#include <gumbo.h>

#include <limits>
#include <optional>

namespace kestrune {

namespace {

    using namespace html_fast_detail;

    // The tree construction: the insertion modes, as far as the markup this builder takes goes.
    class Builder {
    public:
        // Initialization follows the order of the fields below, so the tokenizer receives this
        // builder while m_mode and the flags after it are still unset. The view is kept, not
        // copied: the page's bytes must outlive the builder.
        explicit Builder(std::string_view html)
            : m_s(html)
            , m_nodes(html)
            , m_tokens(html, *this)
        {
        }

        // A builder serves for one build: the mode, the flags and the open elements are not reset
        // afterwards. Whatever was built before a failure is dropped, since the nodes are taken
        // out on success alone.
        std::optional<HtmlTree> build()
        {
            // Nodes address their text with 32-bit offsets and sizes, so a page too large for them
            // is refused before a byte of it is read as markup.
            if (m_s.size() >= std::numeric_limits<std::uint32_t>::max() / 2 || has_unusual_bytes(m_s))
                return std::nullopt;
            // A node for every "<" is more than most pages need; the room never written is never touched, so costs
            // no memory, and the vector is not copied over as it grows.
            std::size_t marks = 16;
            // The count is an estimate, not a bound: a table tag followed directly by a td tag has
            // two marks but makes four elements, as the tbody and the tr are implied. The 16
            // leaves room for the likes of an implied html, head and body on tiny pages.
            for (const char c : m_s)
                marks += c == '<' ? 1 : 0;
            m_nodes.reserve(marks);
            // The order matters: finish opens the elements the page never reached and flushes the
            // last text, so it has to come after the whole input is read and before the nodes are
            // taken.
            if (!m_tokens.run() || !finish())
                return std::nullopt;
            return m_nodes.take();
        }

    private:
        // The tokenizer calls the token handlers: source_text, decoded_text, comment, doctype, start_tag, end_tag.
        friend class Tokenizer<Builder>;

        // The handlers switch on the mode in a loop. A case either settles the token and returns,
        // or closes or opens one level, moves the mode to match and continues, so that the same
        // token is judged again by the new mode's rules. A handler that returns false gives the
        // page up. The mode and the top of the open elements must therefore change together.
        enum class Mode {
            initial,
            before_head,
            in_head,
            after_head,
            in_body,
            after_body,
            in_table,
            in_column_group,
            in_table_body,
            in_row,
            in_cell,
        };

        // m_seen_content is left alone, so a doctype may still follow a comment.
        bool comment()
        {
            m_drop_newline = false;
            // HTML5 makes a comment after the body's end tag a child of html, but here the body is
            // still on the stack and would receive it.
            if (m_mode == Mode::after_body)
                return false;
            // Under an element whose content is hidden no node is made, as such children are left
            // out of the tree.
            if (!m_nodes.hidden())
                m_nodes.append(HtmlNode { .kind = HtmlNodeKind::other });
            return true;
        }

        bool doctype()
        {
            // Setting m_seen_content below makes a second doctype fail this same test, as does one
            // that follows a tag or text.
            if (m_mode != Mode::initial || m_seen_content)
                return false;
            m_quirks = false;
            m_seen_content = true;
            return true;
        }

        // An empty string counts as all spaces.
        static bool all_spaces(std::string_view s)
        {
            for (char c : s)
                if (!is_space(c))
                    return false;
            return true;
        }

        // The mode is not touched here: each caller sets the one that belongs to the element it
        // has just opened.
        void open_implied(GumboTag tag)
        {
            Tag t;
            t.tag = tag;
            m_nodes.insert(t);
        }

        // Text from the page's bytes [begin, end), which hold neither "<" nor "&" but for a lone one of either (which,
        // not being a line feed, still ends the line feed's chance to be dropped after <pre>).
        bool source_text(std::size_t begin, std::size_t end)
        {
            // The first byte is read without a check, so the range must not be empty while the
            // flag is set. A carriage return with its line feed counts as one line break: of
            // "\r\na" right after the pre tag, "a" is left. A lone carriage return is dropped too,
            // as HTML5 reads it as a line feed.
            if (m_drop_newline) {
                m_drop_newline = false;
                if (m_s[begin] == '\r') {
                    ++begin;
                    if (begin < end && m_s[begin] == '\n')
                        ++begin;
                } else if (m_s[begin] == '\n') {
                    ++begin;
                }
                // A text that was nothing but the dropped line break leaves no text behind.
                if (begin == end)
                    return true;
            }
            for (;;) {
                switch (m_mode) {
                case Mode::initial:
                case Mode::before_head:
                case Mode::in_head:
                case Mode::after_head: {
                    // Leading white space is split off, as it does not open the body. With "  hi"
                    // at the very start, i stops at 2, leave_head_modes opens html, head and body,
                    // and the next round adds "hi" under in_body.
                    std::size_t i = begin;
                    while (i < end && is_space(m_s[i]))
                        ++i;
                    // White space before the head is dropped, inside it hidden, after it kept in the html element.
                    if (m_mode == Mode::after_head)
                        m_nodes.add_source_text(begin, i, true);
                    begin = i;
                    if (begin == end)
                        return true;
                    if (!leave_head_modes())
                        return false;
                    continue;
                }
                case Mode::in_body:
                case Mode::in_cell:
                    // The text goes over as offsets into the page, together with whether it is
                    // white space, which decides between the text and whitespace kinds.
                    m_nodes.add_source_text(begin, end, all_spaces(m_s.substr(begin, end - begin)));
                    return true;
                case Mode::after_body:
                case Mode::in_table:
                case Mode::in_column_group:
                case Mode::in_table_body:
                case Mode::in_row:
                    // Text other than white space is moved out of a table, or reopens the body.
                    if (!all_spaces(m_s.substr(begin, end - begin)))
                        return false;
                    // The body's end tag pops nothing, so white space after it still goes to the
                    // element left open, as HTML5 has it. Between table tags it likewise stays
                    // inside the table.
                    m_nodes.add_source_text(begin, end, true);
                    return true;
                }
            }
        }

        // Text that does not stand in the page as such, so it comes as a string rather than as
        // offsets. It is treated as more than white space throughout: before the body it opens the
        // body, and between table tags or after the body it gives up.
        bool decoded_text(std::string_view text)
        {
            m_drop_newline = false;
            for (;;) {
                switch (m_mode) {
                case Mode::initial:
                case Mode::before_head:
                case Mode::in_head:
                case Mode::after_head:
                    if (!leave_head_modes())
                        return false;
                    continue;
                case Mode::in_body:
                case Mode::in_cell:
                    m_nodes.add_decoded_text(text, false);
                    return true;
                default:
                    return false;
                }
            }
        }

        // Opens whatever of html, head and body is still missing, for content that belongs in the body.
        bool leave_head_modes()
        {
            m_seen_content = true;
            // The cases fall through so that each mode opens just what it lacks. From initial,
            // html is opened, head is opened and popped empty, then body is opened; from
            // after_head, body alone. Modes past the head are left as they are, and the result is
            // true from every mode.
            switch (m_mode) {
            case Mode::initial:
                open_implied(GUMBO_TAG_HTML);
                m_mode = Mode::before_head;
                [[fallthrough]];
            case Mode::before_head:
                open_implied(GUMBO_TAG_HEAD);
                m_mode = Mode::in_head;
                [[fallthrough]];
            case Mode::in_head:
                // The head is on top here, because head_element pops its element before it
                // returns.
                m_nodes.pop();
                m_mode = Mode::after_head;
                [[fallthrough]];
            case Mode::after_head:
                open_implied(GUMBO_TAG_BODY);
                m_mode = Mode::in_body;
                return true;
            default:
                return true;
            }
        }

        bool start_tag(const Tag& t)
        {
            // Cleared before the tag is handled, so that a pre tag can set it again further down
            // and have it last until the next token.
            m_drop_newline = false;
            m_seen_content = true;
            // A td straight inside a table shows the rounds: in_table opens a tbody and calls
            // back, in_table_body opens a tr, and in_row enters the td, which leaves the mode at
            // in_cell.
            for (;;) {
                switch (m_mode) {
                case Mode::initial:
                    if (t.tag == GUMBO_TAG_HTML)
                        return enter(t, Mode::before_head);
                    open_implied(GUMBO_TAG_HTML);
                    m_mode = Mode::before_head;
                    continue;
                case Mode::before_head:
                    if (t.tag == GUMBO_TAG_HEAD)
                        return enter(t, Mode::in_head);
                    // HTML5 merges the attributes of a second html tag into the first element,
                    // which is not done here.
                    if (t.tag == GUMBO_TAG_HTML)
                        return false;
                    open_implied(GUMBO_TAG_HEAD);
                    m_mode = Mode::in_head;
                    continue;
                case Mode::in_head:
                    if (is_head_element(t.tag))
                        return head_element(t);
                    if (gives_up_around_head(t.tag))
                        return false;
                    // Any other tag ends a head whose end tag was left out. A p after the title
                    // pops the head here, gets its body from after_head and is then inserted by
                    // body_start_tag.
                    m_nodes.pop();
                    m_mode = Mode::after_head;
                    continue;
                case Mode::after_head:
                    if (t.tag == GUMBO_TAG_BODY)
                        return enter(t, Mode::in_body);
                    // A head element here is moved back into the closed head: left to the full parser.
                    if (is_head_element(t.tag) || gives_up_around_head(t.tag) || t.tag == GUMBO_TAG_FRAMESET)
                        return false;
                    open_implied(GUMBO_TAG_BODY);
                    m_mode = Mode::in_body;
                    continue;
                case Mode::in_body:
                    return body_start_tag(t);
                case Mode::after_body:
                    // HTML5 reopens the body for a tag that comes after its end.
                    return false;
                case Mode::in_table:
                    return table_start_tag(t);
                case Mode::in_column_group:
                    if (t.tag == GUMBO_TAG_COL) {
                        // A col has no content, so it is popped at once and the colgroup stays on
                        // top for the next one.
                        m_nodes.insert(t);
                        m_nodes.pop();
                        return true;
                    }
                    if (m_nodes.current() != GUMBO_TAG_COLGROUP || t.tag == GUMBO_TAG_HTML
                        || t.tag == GUMBO_TAG_TEMPLATE)
                        return false;
                    // Any other tag ends the column group and is tried again as a child of the
                    // table.
                    m_nodes.pop();
                    m_mode = Mode::in_table;
                    continue;
                case Mode::in_table_body:
                    if (t.tag == GUMBO_TAG_TR) {
                        if (!is_table_section(m_nodes.current()))
                            return false;
                        return enter(t, Mode::in_row);
                    }
                    if (is_cell(t.tag)) {
                        if (!is_table_section(m_nodes.current()))
                            return false;
                        // A cell directly in a section gets its row first, then the same tag is
                        // taken by in_row.
                        open_implied(GUMBO_TAG_TR);
                        m_mode = Mode::in_row;
                        continue;
                    }
                    if (is_table_section(t.tag) || is_column_tag(t.tag)) {
                        if (!is_table_section(m_nodes.current()))
                            return false;
                        // A new section or column group ends the open section, since both are
                        // children of the table and not of one another.
                        m_nodes.pop();
                        m_mode = Mode::in_table;
                        continue;
                    }
                    return table_start_tag(t);
                case Mode::in_row:
                    if (is_cell(t.tag)) {
                        if (m_nodes.current() != GUMBO_TAG_TR)
                            return false;
                        return enter(t, Mode::in_cell);
                    }
                    if (is_table_section(t.tag) || is_column_tag(t.tag) || t.tag == GUMBO_TAG_TR) {
                        if (m_nodes.current() != GUMBO_TAG_TR)
                            return false;
                        // One level is closed a round: a tr tag is then opened by in_table_body,
                        // while a tbody tag goes on from there to in_table before it is entered.
                        m_nodes.pop();
                        m_mode = Mode::in_table_body;
                        continue;
                    }
                    return table_start_tag(t);
                case Mode::in_cell:
                    if (is_cell(t.tag) || is_table_section(t.tag) || is_column_tag(t.tag) || t.tag == GUMBO_TAG_TR) {
                        // close_cell moves the mode to in_row, where the same tag goes on, so a
                        // second td ends up beside the first and not inside it.
                        if (!close_cell())
                            return false;
                        continue;
                    }
                    return body_start_tag(t);
                }
            }
        }

        // An element that takes no "/>" opens, and the mode moves on into it.
        bool enter(const Tag& t, Mode next)
        {
            // Tested before anything is inserted. The elements that body_start_tag inserts are not
            // held to this.
            if (t.self_closing)
                return false;
            m_nodes.insert(t);
            m_mode = next;
            return true;
        }

        // meta, link, base, title, style and script where the head's rules place them.
        bool head_element(const Tag& t)
        {
            if (t.self_closing && !is_void(t.tag))
                return false;
            m_nodes.insert(t);
            if (t.tag == GUMBO_TAG_TITLE || t.tag == GUMBO_TAG_STYLE || t.tag == GUMBO_TAG_SCRIPT) {
                // The tokenizer is called back, from within its own call to start_tag, to move
                // past the content up to the end tag. That end tag thus does not come through
                // end_tag, which would give up on it, and the element is popped just below.
                if (!m_tokens.raw_text(t.tag, t.name))
                    return false;
            }
            m_nodes.pop();
            return true;
        }

        // Also reached from in_table_body and in_row for tags they do not place themselves. There
        // the table is not on top, so the checks of the current element fail and style and script
        // are what can still be accepted.
        bool table_start_tag(const Tag& t)
        {
            switch (t.tag) {
            case GUMBO_TAG_TBODY:
            case GUMBO_TAG_THEAD:
            case GUMBO_TAG_TFOOT:
                if (m_nodes.current() != GUMBO_TAG_TABLE)
                    return false;
                return enter(t, Mode::in_table_body);
            case GUMBO_TAG_TR:
            case GUMBO_TAG_TD:
            case GUMBO_TAG_TH:
                if (m_nodes.current() != GUMBO_TAG_TABLE)
                    return false;
                open_implied(GUMBO_TAG_TBODY);
                m_mode = Mode::in_table_body;
                // The mode is already in_table_body, so this call opens the tr a cell still lacks,
                // or enters the tr itself.
                return start_tag(t);
            case GUMBO_TAG_COLGROUP:
                if (m_nodes.current() != GUMBO_TAG_TABLE)
                    return false;
                return enter(t, Mode::in_column_group);
            case GUMBO_TAG_COL:
                if (m_nodes.current() != GUMBO_TAG_TABLE)
                    return false;
                open_implied(GUMBO_TAG_COLGROUP);
                m_mode = Mode::in_column_group;
                return start_tag(t);
            case GUMBO_TAG_STYLE:
            case GUMBO_TAG_SCRIPT:
                return head_element(t);
            default:
                return false;
            }
        }

        // Closes the innermost cell and whatever is open in it, provided those elements may go
        // without an end tag. All of it is checked before the first pop.
        bool close_cell()
        {
            // k ends as the cell's depth counted from 1. With html, body, table, tbody, tr, td, p
            // open, k goes from 7 to 6, the pops run while the size is at least 6, and five
            // elements are left with the tr on top. An open b in the cell would give up instead.
            std::size_t k = m_nodes.stack().size();
            while (k > 0 && !is_cell(m_nodes.stack()[k - 1].tag)) {
                if (!end_is_implied(m_nodes.stack()[k - 1].tag))
                    return false;
                --k;
            }
            if (k == 0)
                return false;
            while (m_nodes.stack().size() >= k)
                m_nodes.pop();
            m_mode = Mode::in_row;
            return true;
        }

        bool body_start_tag(const Tag& t)
        {
            // A "/>" on an element that is not void is an error the parser passes over: the element stays open.
            const GumboTag tag = t.tag;
            // In the body these elements are inserted where they stand, and their content is read
            // at once as in the head.
            if (is_head_element(tag))
                return head_element(t);
            // An open p cannot hold these elements: a div after a p and its text becomes the p's
            // sibling, not its child.
            if (closes_p(tag)) {
                if (!m_nodes.close_p())
                    return false;
                m_nodes.insert(t);
                return true;
            }
            if (is_heading(tag)) {
                // close_p has to run first: with an h1 holding an open p, the heading is on top
                // only once the p is gone. A heading directly inside a heading is left to the full
                // parser.
                if (!m_nodes.close_p() || is_heading(m_nodes.current()))
                    return false;
                m_nodes.insert(t);
                return true;
            }
            if (is_formatting(tag)) {
                if (tag == GUMBO_TAG_A) {
                    // An open link is closed by the next one through the misnesting rules.
                    for (auto it = m_nodes.stack().rbegin(); it != m_nodes.stack().rend() && !is_cell(it->tag); ++it)
                        if (it->tag == GUMBO_TAG_A)
                            return false;
                }
                m_nodes.insert(t);
                return true;
            }
            if (is_ordinary(tag)) {
                m_nodes.insert(t);
                return true;
            }
            switch (tag) {
            case GUMBO_TAG_PRE:
                if (!m_nodes.close_p())
                    return false;
                m_nodes.insert(t);
                m_drop_newline = true;
                return true;
            case GUMBO_TAG_FORM:
                // A form inside a form is dropped, and the form stays the form of what follows: not taken.
                if (m_form_open || !m_nodes.close_p())
                    return false;
                m_nodes.insert(t);
                m_form_open = true;
                return true;
            case GUMBO_TAG_BUTTON:
                // HTML5 closes an open button before it opens the next; here the page is given up.
                if (m_nodes.in_scope(GUMBO_TAG_BUTTON, false))
                    return false;
                m_nodes.insert(t);
                return true;
            case GUMBO_TAG_SVG:
                if (!m_nodes.hidden())
                    m_nodes.append(HtmlNode { .kind = HtmlNodeKind::other });
                // The svg is not put on the stack, so svg_content has to consume the content along
                // with the end tag, which body_end_tag has no case for.
                return t.self_closing || m_tokens.svg_content();
            case GUMBO_TAG_LI:
            case GUMBO_TAG_DD:
            case GUMBO_TAG_DT:
                // The earlier item goes first, taking along a p left open inside it. close_p then
                // deals with a p that is open around the new item.
                if (!m_nodes.close_item(tag == GUMBO_TAG_LI) || !m_nodes.close_p())
                    return false;
                m_nodes.insert(t);
                return true;
            case GUMBO_TAG_TABLE:
                // Without a doctype an open p stays open and the table becomes its child; with
                // one, the p is closed and the table follows it.
                if (!m_quirks && !m_nodes.close_p())
                    return false;
                m_nodes.insert(t);
                m_mode = Mode::in_table;
                return true;
            case GUMBO_TAG_HR:
                if (!m_nodes.close_p())
                    return false;
                m_nodes.insert(t);
                // Popped at once, as a void element has no end tag and would otherwise take in all
                // that follows.
                m_nodes.pop();
                return true;
            default:
                // The other void elements (the head's went to its rules above).
                if (!is_void(tag))
                    return false;
                m_nodes.insert(t);
                m_nodes.pop();
                return true;
            }
        }

        // After a table closes, the mode follows from what is open around it.
        void reset_mode()
        {
            // The innermost match decides. When a table nested in a td closes, the td is met
            // before the outer tr and tbody, so the mode is in_cell again; elements such as a div
            // in between are passed over.
            for (auto it = m_nodes.stack().rbegin(); it != m_nodes.stack().rend(); ++it) {
                switch (it->tag) {
                case GUMBO_TAG_TD:
                case GUMBO_TAG_TH:
                    m_mode = Mode::in_cell;
                    return;
                case GUMBO_TAG_TR:
                    m_mode = Mode::in_row;
                    return;
                case GUMBO_TAG_TBODY:
                case GUMBO_TAG_THEAD:
                case GUMBO_TAG_TFOOT:
                    m_mode = Mode::in_table_body;
                    return;
                case GUMBO_TAG_TABLE:
                    m_mode = Mode::in_table;
                    return;
                case GUMBO_TAG_BODY:
                    m_mode = Mode::in_body;
                    return;
                default:
                    break;
                }
            }
            m_mode = Mode::in_body;
        }

        bool end_tag(const Tag& t)
        {
            m_drop_newline = false;
            m_seen_content = true;
            const GumboTag tag = t.tag;
            for (;;) {
                switch (m_mode) {
                case Mode::initial:
                case Mode::before_head:
                case Mode::after_head:
                    // The end tags of body and html count as the start of the body here: a page of
                    // nothing but a body end tag gets html, head and body opened, then goes on to
                    // after_body. Stray end tags give up.
                    if (tag != GUMBO_TAG_BODY && tag != GUMBO_TAG_HTML && tag != GUMBO_TAG_BR)
                        return false;
                    if (!leave_head_modes())
                        return false;
                    continue;
                case Mode::in_head:
                    if (tag == GUMBO_TAG_HEAD) {
                        m_nodes.pop();
                        m_mode = Mode::after_head;
                        return true;
                    }
                    if (tag != GUMBO_TAG_BODY && tag != GUMBO_TAG_HTML && tag != GUMBO_TAG_BR)
                        return false;
                    // The head's end tag was left out: it is closed here, and after_head then
                    // opens the body.
                    m_nodes.pop();
                    m_mode = Mode::after_head;
                    continue;
                case Mode::in_body:
                    return body_end_tag(t);
                case Mode::after_body:
                    // The mode stays after_body, so white space may still follow the html end tag.
                    return tag == GUMBO_TAG_HTML;
                case Mode::in_table:
                    if (tag != GUMBO_TAG_TABLE || m_nodes.current() != GUMBO_TAG_TABLE)
                        return false;
                    // The table has to be off the stack before reset_mode looks, or it would find
                    // this same table and stay in in_table.
                    m_nodes.pop();
                    reset_mode();
                    return true;
                case Mode::in_column_group:
                    if (m_nodes.current() != GUMBO_TAG_COLGROUP || tag == GUMBO_TAG_COL)
                        return false;
                    // A colgroup may lack its end tag: the table's end tag closes it here and is
                    // then tried again under in_table.
                    m_nodes.pop();
                    m_mode = Mode::in_table;
                    if (tag == GUMBO_TAG_COLGROUP)
                        return true;
                    continue;
                case Mode::in_table_body:
                    if (is_table_section(tag)) {
                        if (m_nodes.current() != tag)
                            return false;
                        m_nodes.pop();
                        m_mode = Mode::in_table;
                        return true;
                    }
                    if (tag != GUMBO_TAG_TABLE || !is_table_section(m_nodes.current()))
                        return false;
                    // The table's end tag closes the open section first and takes the table itself
                    // in the next round.
                    m_nodes.pop();
                    m_mode = Mode::in_table;
                    continue;
                case Mode::in_row:
                    if (tag == GUMBO_TAG_TR) {
                        if (m_nodes.current() != GUMBO_TAG_TR)
                            return false;
                        m_nodes.pop();
                        m_mode = Mode::in_table_body;
                        return true;
                    }
                    if (tag != GUMBO_TAG_TABLE && !is_table_section(tag))
                        return false;
                    // The section under the row is needed for the rounds that follow; the size is
                    // tested first so that the index cannot wrap around.
                    if (m_nodes.current() != GUMBO_TAG_TR || m_nodes.stack().size() < 2
                        || !is_table_section(m_nodes.stack()[m_nodes.stack().size() - 2].tag))
                        return false;
                    // Checked before the row is popped: a thead end tag inside a tbody matches
                    // nothing that is open here.
                    if (is_table_section(tag) && m_nodes.stack()[m_nodes.stack().size() - 2].tag != tag)
                        return false;
                    m_nodes.pop();
                    m_mode = Mode::in_table_body;
                    continue;
                case Mode::in_cell:
                    if (is_cell(tag)) {
                        // The end tag must be of the cell's own kind: with a td and a p open, a td
                        // end tag passes over the p and matches, while a th end tag gives up.
                        // close_cell then repeats the walk and pops.
                        std::size_t k = m_nodes.stack().size();
                        while (k > 0 && end_is_implied(m_nodes.stack()[k - 1].tag))
                            --k;
                        if (k == 0 || m_nodes.stack()[k - 1].tag != tag)
                            return false;
                        return close_cell();
                    }
                    if (tag == GUMBO_TAG_TABLE || tag == GUMBO_TAG_TR || is_table_section(tag)) {
                        // The element named must be open in this table before the cell is closed
                        // for it. A table end tag right after a cell's text then goes through
                        // in_row, in_table_body and in_table, closing one level in each.
                        if (!m_nodes.table_in_scope(tag) || !close_cell())
                            return false;
                        continue;
                    }
                    // HTML5 ignores these end tags inside a cell; here they give up, before
                    // body_end_tag could take one of them for the end of the page.
                    if (tag == GUMBO_TAG_BODY || tag == GUMBO_TAG_HTML || tag == GUMBO_TAG_CAPTION
                        || tag == GUMBO_TAG_COL || tag == GUMBO_TAG_COLGROUP)
                        return false;
                    return body_end_tag(t);
                }
            }
        }

        bool body_end_tag(const Tag& t)
        {
            const GumboTag tag = t.tag;
            if (tag == GUMBO_TAG_BODY || tag == GUMBO_TAG_HTML) {
                if (!m_nodes.in_scope(GUMBO_TAG_BODY, false))
                    return false;
                // Nothing is popped, so elements left open stay on the stack along with the body.
                m_mode = Mode::after_body;
                return true;
            }
            if (closes_p(tag) && tag != GUMBO_TAG_P)
                return m_nodes.close_through(tag);
            if (tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_P || tag == GUMBO_TAG_LI || tag == GUMBO_TAG_DD
                || tag == GUMBO_TAG_DT || tag == GUMBO_TAG_BUTTON || is_heading(tag))
                return m_nodes.close_through(tag);
            if (tag == GUMBO_TAG_FORM) {
                if (!m_form_open || !m_nodes.close_through(tag))
                    return false;
                // Cleared once the form has really been closed, which lets the next form on the
                // page open.
                m_form_open = false;
                return true;
            }
            if (is_formatting(tag) || is_ordinary(tag)) {
                // These elements must be closed in the exact reverse of the order they were
                // opened: b, i, text and then the end tag of b gives up, as HTML5 would reopen the
                // i after it. Unrecognised elements share one tag value, so their names are
                // compared as well, ignoring case.
                const OpenElement& top = m_nodes.stack().back();
                if (top.tag != tag || (tag == GUMBO_TAG_UNKNOWN && !ascii_iequal(top.name, t.name)))
                    return false;
                m_nodes.pop();
                return true;
            }
            return false;
        }

        // Elements still open at the end of the input are no error. A page that never reached its
        // body gets one here, so an empty page yields html, head and body.
        bool finish()
        {
            if (m_mode == Mode::initial || m_mode == Mode::before_head || m_mode == Mode::in_head
                || m_mode == Mode::after_head) {
                if (!leave_head_modes())
                    return false;
            }
            // The last text has no token after it to end it, so it is written out here.
            m_nodes.flush_text();
            return true;
        }

        std::string_view m_s;
        NodeWriter m_nodes;
        Tokenizer<Builder> m_tokens;
        Mode m_mode = Mode::initial;
        // Quirks mode holds until a doctype is accepted, as HTML5 has it for a page without one.
        // Its one effect here is on a table that follows an open p.
        bool m_quirks = true;
        bool m_seen_content = false; // anything but white space and comments: a doctype after it gives up
        bool m_drop_newline = false; // a line feed right after <pre> is not part of its text (every token ends it)
        // True from a form's start tag to its matched end tag, and not derived from the stack.
        bool m_form_open = false;
    };

} // namespace

// An empty result says that the full parser has to build the tree, not that the page is invalid.
// The tree holds its text in a string of its own, so it does not depend on the page's bytes.
std::optional<HtmlTree> build_html_tree_fast(std::string_view html)
{
    return Builder(html).build();
}

} // namespace kestrune
