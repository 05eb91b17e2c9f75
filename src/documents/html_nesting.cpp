/*
 * Estimates how deep the Gumbo parser would nest a page's elements, without building a tree. The
 * entry point makes one Model, whose loop asks the Tokenizer for a tag, first handles the text
 * found before it, then sends the tag to a handler chosen by phase, namespace and insertion mode.
 * A handler changes the shared stack, mode and list of formatting elements, and returns true when
 * the same tag must be handled again under the new state. Control also runs back to the Tokenizer:
 * the Model tells it whether foreign content is open, and has it skip raw text before the next tag
 * is read. The result is the highest weight the stack reached, not its plain height.
 */
#include "documents/html_nesting.hpp"

#include "core/utf8.hpp"
#include "documents/html_wrap.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// The parser's time grows with the square of how deep it nests (it walks its stack of open elements for most tags),
// so a page is measured before it is parsed. The measure reads the page's tags once and takes the parser's own steps
// on what the parser keeps: its stack of open elements, its insertion mode (head, body, tables, selects, templates,
// SVG and MathML), and its list of formatting elements, which it opens again when text or a tag follows where they
// were closed. Only the text between tags is not kept, and only whether there is any.
//
// The steps follow the parser this program is built with (gumbo 0.10.1), quirks included: its mode reset looks at
// tag names in any namespace, and a tag after an empty end tag "</>" carries that text in the name it is compared by.
// Where the document type is unclear (a doctype with a public identifier), a table is taken to close an open
// paragraph, as it does outside quirks mode: that may count one element fewer, never lets a later tag close what the
// parser keeps open.
//
// Every step costs a constant or a walk of part of the stack (which the parser makes too); the stack holds at most a
// few times `limit` elements, since counting stops there, and the whole measure stops after a few stack operations
// per byte of the page.

namespace kestrune::html_render {

namespace {

    // Decides how an open element is found again: HTML elements by their tag in m_html_top, SVG
    // and MathML elements by a hash of their written name in m_foreign_top.
    enum class Ns : std::uint8_t { html, svg, math };

    // ASCII letters only, whatever the locale. The tokenizer uses it to tell a tag from text: in
    // "a <3" the character after "<" is no letter, so the "<" is text.
    constexpr bool is_alpha(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }

    // Hashes the bytes in lower case (64-bit FNV-1a), so names that differ only in ASCII case get
    // the same value. Two different names may share a hash too, which is why foreign_token
    // compares the names themselves after a lookup by hash.
    std::uint64_t lower_hash(std::string_view text)
    {
        std::uint64_t hash = 14695981039346656037ULL;
        for (const char c : text)
            hash = (hash ^ static_cast<unsigned char>(ascii_lower(c))) * 1099511628211ULL;
        return hash;
    }

    // Both views point into the page's own text, so they hold only as long as the page does. The
    // value is kept as written, with character references left undecoded, and is empty both for a
    // value of no characters and for an attribute without one.
    struct Attribute {
        std::string_view name;
        std::string_view value;
    };

    // One Token is filled again and again by run(), so read_tag must set or clear every field that
    // a handler may read. What a handler wants to keep beyond the current tag, it copies into an
    // Element or a Formatting.
    struct Token {
        bool end = false;
        bool self_closing = false;
        // Names that Gumbo has no tag for all get GUMBO_TAG_UNKNOWN, so different custom elements
        // share one value here and one slot in tables indexed by tag.
        GumboTag tag = GUMBO_TAG_UNKNOWN;
        std::string_view name;
        // What the parser compares the names of foreign (SVG, MathML) elements by.
        std::string_view source_name;
        // Filled for start tags only and in page order, repeats included; for an end tag it stays
        // empty, so attribute() finds nothing there.
        std::vector<Attribute> attributes;

        // The first attribute of that name: the parser drops those that repeat a name.
        const Attribute* attribute(std::string_view wanted) const
        {
            const auto it = std::find_if(
                attributes.begin(), attributes.end(), [&](const Attribute& a) { return ascii_iequal(a.name, wanted); });
            // The pointer leads into the token's own vector, so it is good only until the next tag
            // is read into this token.
            return it == attributes.end() ? nullptr : &*it;
        }

        // False when the attribute is missing. The whole value is compared without regard to ASCII
        // case, so "HIDDEN" matches "hidden", while "hidden " with a trailing space does not.
        bool attribute_is(std::string_view wanted, std::string_view value) const
        {
            const Attribute* found = attribute(wanted);
            return found && ascii_iequal(found->value, value);
        }
    };

    // How the text of such an element ends. The first two are skipped alike, up to the first
    // matching end tag; a script's text has comment-like stretches in which its end tag may not
    // count; plaintext runs to the end of the page.
    enum class RawText { rcdata, rawtext, script, plaintext };

    // What came between two tags: nothing, white space only, or other text.
    enum class Text { none, space, other };

    // The page's tags in order, as the parser's tokenizer finds them: comments, declarations and text between them
    // are passed over; the text of a raw text element (script, style...) is skipped when the tree builder asks.
    class Tokenizer {
    public:
        // Keeps a view and no copy: the page's text has to outlive the tokenizer and the views in
        // the tokens it fills.
        explicit Tokenizer(std::string_view html)
            : m_html(html)
        {
        }

        // The next tag, and in `text` what came before it (or before the end); false at the end of the page.
        bool next(Token& token, bool foreign, Text& text)
        {
            // Set once here and not in the loop, so text on both sides of a comment adds up: white
            // space, a comment and then a letter give Text::other for the tag that follows.
            text = Text::none;
            for (;;) {
                const std::size_t lt = m_html.find('<', m_pos);
                const std::size_t stop = lt == std::string_view::npos ? m_html.size() : lt;
                // Real text makes a token of its own, so a tag after it starts at its own "<"
                // again, even if an empty end tag stood before the text.
                if (stop > m_pos)
                    m_origin = std::string_view::npos;
                // Looks no further once a character other than white space is seen. A later run of
                // white space can't turn Text::other back into Text::space, since the loop doesn't
                // start then.
                for (std::size_t i = m_pos; i < stop && text != Text::other; ++i)
                    text = is_html_space(m_html[i]) ? Text::space : Text::other;
                // A "<" that is the page's last byte can't start a tag and counts as text. The
                // loop above stopped before it, so it is added here.
                if (lt == std::string_view::npos || lt + 1 >= m_html.size()) {
                    if (lt != std::string_view::npos)
                        text = Text::other;
                    m_pos = m_html.size();
                    return false;
                }
                // Every branch below starts with m_pos on the character after the "<", and the
                // helpers count their offsets from there.
                m_pos = lt + 1;
                const char c = m_html[m_pos];
                // The parser takes a tag's source text from where its last token ended, so an empty end tag "</>",
                // which makes no token, becomes part of the next tag's text.
                const std::size_t origin = m_origin == std::string_view::npos ? lt : m_origin;
                // Cleared for whatever comes now, and set again only by another empty end tag. A
                // comment between an empty end tag and the next tag therefore breaks the link.
                m_origin = std::string_view::npos;
                if (c == '!') {
                    if (!skip_markup_declaration(foreign, text))
                        return false;
                } else if (c == '?') {
                    if (!skip_to_gt())
                        return false;
                } else if (c == '/') {
                    // Only a letter after the slash makes an end tag. With another character
                    // there, such as a digit or a space, everything up to the next ">" is passed
                    // over and no token comes of it.
                    if (m_pos + 1 < m_html.size() && is_alpha(m_html[m_pos + 1])) {
                        ++m_pos;
                        return read_tag(token, true, origin);
                    }
                    if (m_pos + 1 < m_html.size() && m_html[m_pos + 1] == '>') {
                        m_pos += 2;
                        // Passes on `origin` and not `lt`, so several empty end tags in a row keep
                        // the start of the first one. When an end tag for g follows an empty one,
                        // read_tag takes its source name to be "></g", which does not match an
                        // open g.
                        m_origin = origin;
                    } else if (m_pos + 1 >= m_html.size()) {
                        return false;
                    } else if (!skip_to_gt()) {
                        return false;
                    }
                } else if (is_alpha(c)) {
                    return read_tag(token, false, origin);
                } else {
                    // m_pos is already past this "<", so the loop goes on with the next character
                    // and can't meet the same one again.
                    text = Text::other;
                }
            }
        }

        // What the rest of the page holds, all of it text after a <plaintext>.
        Text rest() const
        {
            // Looks ahead without moving m_pos. It is meant for the moment just after a plaintext
            // start tag, when m_pos stands on the first character of its text.
            const std::string_view rest = m_html.substr(m_pos);
            if (rest.empty())
                return Text::none;
            return std::all_of(rest.begin(), rest.end(), is_html_space) ? Text::space : Text::other;
        }

        // Past the text of a raw text element and its end tag; false when the text runs to the end of the page.
        bool skip_raw_text(RawText kind, std::string_view name)
        {
            if (kind == RawText::plaintext) {
                m_pos = m_html.size();
                return false;
            }
            if (kind == RawText::script)
                return skip_script();
            // Tries each "</" in turn and steps past those that end something else: inside a style
            // element, an end tag for "styles" or for "b" is still text.
            for (std::size_t i = m_pos; (i = m_html.find("</", i)) != std::string_view::npos; i += 2)
                if (end_tag_at(i, name))
                    return consume_end_tag(i);
            // No end tag was found, so the rest of the page belongs to this element. The false
            // tells raw_text that there is nothing left to read.
            m_pos = m_html.size();
            return false;
        }

    private:
        bool skip_to_gt()
        {
            // Stops at the first ">" wherever it stands, quotes included, unlike read_tag. Without
            // one, the position goes to the end of the page and the caller stops too.
            const std::size_t gt = m_html.find('>', m_pos);
            m_pos = gt == std::string_view::npos ? m_html.size() : gt + 1;
            return gt != std::string_view::npos;
        }

        // After "<!": a comment, a doctype, CDATA in foreign content or a bogus comment.
        bool skip_markup_declaration(bool foreign, Text& text)
        {
            // m_pos is on the "!", so `rest` begins with what follows it; the offsets 3 and 8
            // below count from the "!" as well.
            const std::string_view rest = m_html.substr(m_pos + 1);
            if (rest.starts_with("--")) {
                // "<!-->" and "<!--->" are whole comments; otherwise "-->" or "--!>" ends one.
                const std::size_t start = m_pos + 3;
                if (m_html.substr(start, 1) == ">" || m_html.substr(start, 2) == "->") {
                    // The test above has seen a ">" at most one character after `start`, so the
                    // search can't fail here.
                    m_pos = m_html.find('>', start) + 1;
                    return true;
                }
                // The search goes on one character after the last find, not two, so that longer
                // runs of dashes end a comment too. In "a--->" the first pair is followed by "->",
                // which ends nothing; the pair one further on is followed by ">" and does.
                for (std::size_t dashes = m_html.find("--", start); dashes != std::string_view::npos;
                     dashes = m_html.find("--", dashes + 1)) {
                    const std::string_view after = m_html.substr(dashes + 2, 2);
                    if (after.starts_with(">") || after == "!>") {
                        m_pos = dashes + 2 + (after[0] == '>' ? 1 : 2);
                        return true;
                    }
                }
                m_pos = m_html.size();
                return false;
            }
            // Only foreign content has CDATA sections. In HTML content the same characters fall
            // through to skip_to_gt, and end at the first ">" rather than at "]]>". This is why
            // run() passes in what the current node is.
            if (foreign && rest.starts_with("[CDATA[")) {
                const std::size_t end = m_html.find("]]>", m_pos + 8);
                // Whatever stands in the section counts as text other than white space; its
                // characters are not looked at.
                text = Text::other;
                m_pos = end == std::string_view::npos ? m_html.size() : end + 3;
                return end != std::string_view::npos;
            }
            return skip_to_gt();
        }

        // At a tag's name: the tag up to its ">"; false when the page ends inside it (the parser drops it).
        bool read_tag(Token& token, bool end, std::size_t origin)
        {
            const std::string_view html = m_html;
            const std::size_t size = html.size();
            std::size_t i = m_pos;
            const std::size_t name_start = i;
            // Nothing but white space, a slash or ">" ends a name. A "<" does not, so a tag whose
            // own ">" is forgotten runs on into the next one: "a<b" is then a single name.
            while (i < size && !is_html_space(html[i]) && html[i] != '/' && html[i] != '>')
                ++i;
            token.end = end;
            token.self_closing = false;
            token.name = html.substr(name_start, i - name_start);
            // A name longer than this is not looked up at all and counts as unknown, which also
            // keeps the length well within the cast to unsigned.
            token.tag = token.name.size() > 0xFFFF
                ? GUMBO_TAG_UNKNOWN
                : gumbo_tagn_enum(token.name.data(), static_cast<unsigned>(token.name.size()));
            token.attributes.clear();
            for (;;) {
                if (i >= size)
                    return stop();
                const char c = html[i];
                if (is_html_space(c)) {
                    ++i;
                    continue;
                }
                if (c == '>') {
                    ++i;
                    break;
                }
                // Only a slash directly before the ">" makes the tag self-closing; anywhere else
                // between attributes it separates them like white space.
                if (c == '/') {
                    if (i + 1 < size && html[i + 1] == '>') {
                        token.self_closing = true;
                        i += 2;
                        break;
                    }
                    ++i;
                    continue;
                }
                // The first character is taken without a test. It may be "=", which the loop below
                // stops at: "=x" becomes an attribute of that name, and the outer loop moves on
                // with every turn.
                const std::size_t attribute_start = i++;
                while (i < size && !is_html_space(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=')
                    ++i;
                Attribute attribute { html.substr(attribute_start, i - attribute_start), {} };
                // Looks past white space with a second index. In "a = b" an "=" is found and the
                // value belongs to a; in "a b" none is, and i stays at the end of a, so that b is
                // read as the next attribute.
                std::size_t j = i;
                while (j < size && is_html_space(html[j]))
                    ++j;
                if (j < size && html[j] == '=') {
                    i = j + 1;
                    while (i < size && is_html_space(html[i]))
                        ++i;
                    if (i >= size)
                        return stop();
                    // Inside quotes a ">" does not end the tag. If the closing quote is missing,
                    // the tag runs to the end of the page and is dropped with everything after it.
                    if (html[i] == '"' || html[i] == '\'') {
                        const std::size_t close = html.find(html[i], i + 1);
                        if (close == std::string_view::npos)
                            return stop();
                        attribute.value = html.substr(i + 1, close - i - 1);
                        i = close + 1;
                    } else if (html[i] != '>') {
                        // A slash belongs to an unquoted value. With href=x/ right before the ">",
                        // the value is "x/" and the tag is not self-closing.
                        const std::size_t value_start = i;
                        while (i < size && !is_html_space(html[i]) && html[i] != '>')
                            ++i;
                        attribute.value = html.substr(value_start, i - value_start);
                    }
                }
                // The parser keeps the first of two attributes of one name.
                if (!end)
                    token.attributes.push_back(attribute);
            }
            // The name the parser compares foreign elements by: of a start tag, its text up to a space or a slash;
            // of an end tag, all between "</" and ">". The text starts at `origin`, and is read as an end tag's
            // when "</" starts it.
            const std::string_view text = html.substr(origin, i - origin);
            // The text holds at least "<", one letter and ">", so the second character exists. It
            // is a slash for a start tag too when an empty end tag stood directly before it.
            if (text[1] == '/') {
                // Takes off "</" in front and ">" behind, and keeps the rest whole. An end tag
                // written "g x" thus has the name "g x", and does not match an open g.
                token.source_name = text.substr(2, text.size() - 3);
            } else {
                token.source_name = text.substr(1, text.size() - 2);
                const auto cut = std::find_if(token.source_name.begin(), token.source_name.end(),
                    [](char ch) { return is_html_space(ch) || ch == '\v' || ch == '/'; });
                token.source_name
                    = token.source_name.substr(0, static_cast<std::size_t>(cut - token.source_name.begin()));
            }
            // The position moves only now, when the tag is complete. The failing ways out go
            // through stop(), so a tag cut off by the end of the page is not read a second time as
            // text.
            m_pos = i;
            return true;
        }

        // Gives up the rest of the page: m_pos goes to its end, and a further call of next() finds
        // nothing.
        bool stop()
        {
            m_pos = m_html.size();
            return false;
        }

        // "</name" followed by what ends a tag's name, at i.
        bool end_tag_at(std::size_t i, std::string_view name) const
        {
            // At least one character must follow the name, so an end tag cut off right after it at
            // the page's end does not count. Checking this first also keeps the offsets below
            // within the page.
            const std::size_t after = i + 2 + name.size();
            return after < m_html.size() && m_html.compare(i, 2, "</") == 0
                && ascii_iequal(m_html.substr(i + 2, name.size()), name)
                && (is_html_space(m_html[after]) || m_html[after] == '/' || m_html[after] == '>');
        }

        // Reads the end tag with read_tag instead of looking for the next ">", so a quoted ">" in
        // its attributes doesn't end it early. If the page stops inside the tag this returns
        // false, and the caller treats the element as never closed.
        bool consume_end_tag(std::size_t at)
        {
            m_pos = at + 2;
            Token ignored;
            return read_tag(ignored, true, at);
        }

        // A script's text ends at "</script", unless that stands inside "<!--" ... "-->" after a "<script" there.
        bool skip_script()
        {
            // In `escaped` an end tag for script still ends the element, in `double_escaped` it
            // only leads back to `escaped`. Example: comment start, script start tag, script end
            // tag, comment end, script end tag. The states go escaped, double_escaped, escaped,
            // data, and only the last end tag closes the element.
            enum class State { data, escaped, double_escaped } state = State::data;
            std::size_t dashes = 0;
            const auto starts_script = [&](std::size_t i) {
                const std::size_t after = i + 7;
                return after < m_html.size() && ascii_iequal(m_html.substr(i + 1, 6), "script")
                    && (is_html_space(m_html[after]) || m_html[after] == '/' || m_html[after] == '>');
            };
            for (std::size_t i = m_pos; i < m_html.size();) {
                if (state == State::data) {
                    i = m_html.find('<', i);
                    if (i == std::string_view::npos)
                        break;
                    if (end_tag_at(i, "script"))
                        return consume_end_tag(i);
                    if (m_html.compare(i, 4, "<!--") == 0) {
                        state = State::escaped;
                        // The two dashes of the comment start count towards its end, so a ">"
                        // straight after them already leads back to `data`.
                        dashes = 2;
                        i += 4;
                    } else {
                        ++i;
                    }
                    continue;
                }
                const std::size_t next = m_html.find_first_of("-<>", i);
                if (next == std::string_view::npos)
                    break;
                // Characters were skipped on the way to this one, so the dashes seen before are no
                // longer next to it. Only an unbroken run of two or more dashes before a ">" ends
                // the escaped text.
                if (next != i)
                    dashes = 0;
                i = next;
                const char c = m_html[i];
                if (c == '-') {
                    ++dashes;
                    ++i;
                    continue;
                }
                if (c == '>') {
                    if (dashes >= 2)
                        state = State::data;
                    dashes = 0;
                    ++i;
                    continue;
                }
                dashes = 0;
                if (end_tag_at(i, "script")) {
                    if (state == State::escaped)
                        return consume_end_tag(i);
                    state = State::escaped;
                    // Moves past "</script" only; the character after it is looked at in the next
                    // turn. In the branch below, 7 does the same for "<script".
                    i += 8;
                } else if (state == State::escaped && starts_script(i)) {
                    state = State::double_escaped;
                    i += 7;
                } else {
                    ++i;
                }
            }
            m_pos = m_html.size();
            return false;
        }

        std::string_view m_html;
        std::size_t m_pos = 0;
        std::size_t m_origin = std::string_view::npos; // where an empty end tag left the next tag's text to start
    };

    // A plain search, meant for the short lists that are written where they are used. For the
    // large sets there is tag_in.
    bool is_one_of(GumboTag tag, std::initializer_list<GumboTag> tags)
    {
        return std::find(tags.begin(), tags.end(), tag) != tags.end();
    }

    // Whether the tag is one of these: a table made once for each set, since the parser asks such questions for
    // nearly every tag.
    template <GumboTag... Tags> bool tag_in(GumboTag tag)
    {
        // The array is built at compile time and has a slot for every value up to and including
        // GUMBO_TAG_LAST, so a question costs one lookup. The index is not checked: a tag must be
        // a value of Gumbo's own enumeration.
        static constexpr std::array<bool, GUMBO_TAG_LAST + 1> in = [] {
            std::array<bool, GUMBO_TAG_LAST + 1> set {};
            ((set[Tags] = true), ...);
            return set;
        }();
        return in[tag];
    }

    // Start tags of these are pushed by push_formatting, and their end tags go to adoption_agency.
    // body_start takes a and nobr apart from the rest, since a second one first closes the one
    // before it.
    bool is_formatting(GumboTag tag)
    {
        return tag_in<GUMBO_TAG_A, GUMBO_TAG_B, GUMBO_TAG_BIG, GUMBO_TAG_CODE, GUMBO_TAG_EM, GUMBO_TAG_FONT,
            GUMBO_TAG_I, GUMBO_TAG_NOBR, GUMBO_TAG_S, GUMBO_TAG_SMALL, GUMBO_TAG_STRIKE, GUMBO_TAG_STRONG, GUMBO_TAG_TT,
            GUMBO_TAG_U>(tag);
    }

    // Relies on Gumbo numbering h1 to h6 one after the other. body_end loops over the same range.
    bool is_heading(GumboTag tag)
    {
        return tag >= GUMBO_TAG_H1 && tag <= GUMBO_TAG_H6;
    }

    // Ends that the parser adds to these elements when something else closes (`<p>a<div>`).
    bool has_implied_end(GumboTag tag)
    {
        return tag_in<GUMBO_TAG_DD, GUMBO_TAG_DT, GUMBO_TAG_LI, GUMBO_TAG_OPTION, GUMBO_TAG_OPTGROUP, GUMBO_TAG_P,
            GUMBO_TAG_RB, GUMBO_TAG_RP, GUMBO_TAG_RT, GUMBO_TAG_RTC>(tag);
    }

    // Start tags that close an open paragraph and open a block.
    bool is_block_start(GumboTag tag)
    {
        return tag_in<GUMBO_TAG_ADDRESS, GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_CENTER,
            GUMBO_TAG_DETAILS, GUMBO_TAG_DIR, GUMBO_TAG_DIV, GUMBO_TAG_DL, GUMBO_TAG_FIELDSET, GUMBO_TAG_FIGCAPTION,
            GUMBO_TAG_FIGURE, GUMBO_TAG_FOOTER, GUMBO_TAG_HEADER, GUMBO_TAG_HGROUP, GUMBO_TAG_MAIN, GUMBO_TAG_MENU,
            GUMBO_TAG_NAV, GUMBO_TAG_OL, GUMBO_TAG_P, GUMBO_TAG_SECTION, GUMBO_TAG_SUMMARY, GUMBO_TAG_UL>(tag);
    }

    // End tags that close the element of their name when it is in scope, and all that is open inside it.
    bool is_block_end(GumboTag tag)
    {
        return tag_in<GUMBO_TAG_ADDRESS, GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BUTTON,
            GUMBO_TAG_CENTER, GUMBO_TAG_DETAILS, GUMBO_TAG_DIR, GUMBO_TAG_DIV, GUMBO_TAG_DL, GUMBO_TAG_FIELDSET,
            GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE, GUMBO_TAG_FOOTER, GUMBO_TAG_HEADER, GUMBO_TAG_HGROUP,
            GUMBO_TAG_LISTING, GUMBO_TAG_MAIN, GUMBO_TAG_MENU, GUMBO_TAG_NAV, GUMBO_TAG_OL, GUMBO_TAG_PRE,
            GUMBO_TAG_SECTION, GUMBO_TAG_SUMMARY, GUMBO_TAG_UL>(tag);
    }

    // Elements that can't hold anything, so body_start never leaves them on the stack. hr and
    // isindex are not in the set because they have cases of their own there, which may close a
    // paragraph.
    bool is_void(GumboTag tag)
    {
        return tag_in<GUMBO_TAG_AREA, GUMBO_TAG_BR, GUMBO_TAG_EMBED, GUMBO_TAG_IMG, GUMBO_TAG_IMAGE, GUMBO_TAG_KEYGEN,
            GUMBO_TAG_WBR, GUMBO_TAG_INPUT, GUMBO_TAG_PARAM, GUMBO_TAG_SOURCE, GUMBO_TAG_TRACK, GUMBO_TAG_BASE,
            GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND, GUMBO_TAG_MENUITEM, GUMBO_TAG_LINK, GUMBO_TAG_META>(tag);
    }

    // The table element itself is not among these. As start tags they end an open cell or caption;
    // in body mode they are ignored.
    bool is_table_part(GumboTag tag)
    {
        return tag_in<GUMBO_TAG_CAPTION, GUMBO_TAG_COL, GUMBO_TAG_COLGROUP, GUMBO_TAG_TBODY, GUMBO_TAG_TD,
            GUMBO_TAG_TFOOT, GUMBO_TAG_TH, GUMBO_TAG_THEAD, GUMBO_TAG_TR>(tag);
    }

    // Start tags in SVG or MathML that end the foreign content they stand in.
    bool breaks_out_of_foreign(const Token& token)
    {
        // A font tag ends foreign content only if it has a color, face or size attribute; a bare
        // one becomes a foreign element like any other name.
        return tag_in<GUMBO_TAG_B, GUMBO_TAG_BIG, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BODY, GUMBO_TAG_BR, GUMBO_TAG_CENTER,
                   GUMBO_TAG_CODE, GUMBO_TAG_DD, GUMBO_TAG_DIV, GUMBO_TAG_DL, GUMBO_TAG_DT, GUMBO_TAG_EM,
                   GUMBO_TAG_EMBED, GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6,
                   GUMBO_TAG_HEAD, GUMBO_TAG_HR, GUMBO_TAG_I, GUMBO_TAG_IMG, GUMBO_TAG_LI, GUMBO_TAG_LISTING,
                   GUMBO_TAG_MENU, GUMBO_TAG_META, GUMBO_TAG_NOBR, GUMBO_TAG_OL, GUMBO_TAG_P, GUMBO_TAG_PRE,
                   GUMBO_TAG_RUBY, GUMBO_TAG_S, GUMBO_TAG_SMALL, GUMBO_TAG_SPAN, GUMBO_TAG_STRONG, GUMBO_TAG_STRIKE,
                   GUMBO_TAG_SUB, GUMBO_TAG_SUP, GUMBO_TAG_TABLE, GUMBO_TAG_TT, GUMBO_TAG_U, GUMBO_TAG_UL,
                   GUMBO_TAG_VAR>(token.tag)
            || (token.tag == GUMBO_TAG_FONT
                && (token.attribute("color") || token.attribute("face") || token.attribute("size")));
    }

    bool is_hidden_input(const Token& token)
    {
        return token.attribute_is("type", "hidden");
    }

    // Chooses the handler in html_token. There is no mode for raw text, since raw_text passes over
    // it at once, and none for the head, which the Phase stands for.
    enum class Mode {
        body,
        table,
        table_body,
        row,
        cell,
        caption,
        column_group,
        select,
        select_in_table,
        in_template,
        frameset,
        after_frameset,
        after_head, // only where a foreign element named html resets the mode
    };

    // Kinds of scope: how far down the stack the parser looks for an element before something stops it.
    enum Scope { default_scope, button_scope, list_scope, table_scope, scope_count };

    // The fields ending in _below let the top element answer for the whole stack: whether
    // something is in scope takes one comparison instead of a walk. They are true only while
    // nothing below changes, so elements must go on and off through push_raw and pop_raw.
    struct Element {
        GumboTag tag = GUMBO_TAG_UNKNOWN;
        Ns ns = Ns::html;
        bool listed = false; // in the list of formatting elements
        bool html_integration = false; // a MathML annotation-xml holding HTML
        // Set by push_raw from the element's parent, 0 or 1, and taken off the sum again by
        // pop_raw.
        std::uint8_t weight = 0;
        // Names the element for as long as it is open, wherever it moves on the stack. The
        // formatting list and the form are tied to their elements by it, because an index changes
        // when something below is taken out.
        std::uint32_t serial = 0;
        std::string_view name; // of a foreign element, as written
        std::uint64_t name_hash = 0;
        // Filled in when the element is pushed: the nearest element at or below it of each kind, -1 for none.
        std::int32_t same_below = -1; // strictly below: the same HTML tag, or for a foreign element the same name
        std::int32_t special_below = -1;
        std::int32_t list_stop_below = -1; // special, but not address, div or p
        std::int32_t html_below = -1;
        std::int32_t mode_below = -1; // an element the parser resets its insertion mode by
        std::int32_t table_below = -1;
        std::int32_t template_below = -1;
        std::int32_t select_stop_below = -1; // neither option nor optgroup
        // For each kind of scope, the index of the nearest element that stops the search, this one
        // included.
        std::array<std::int32_t, scope_count> scope_below {};
    };

    // An entry outlives its element: it is open while its serial is found in m_open_listed, and
    // waits to be opened again when it is not. A marker uses none of the other fields; it keeps
    // what lies before it from being opened again after it.
    struct Formatting {
        bool marker = false;
        GumboTag tag = GUMBO_TAG_UNKNOWN;
        std::uint32_t serial = 0;
        std::string identity; // the tag's attributes, for telling like elements from others
    };

    // Holds the parser's state as far as nesting depends on it. The html and body elements stay at
    // indexes 0 and 1 for the whole run, and m_weight is the sum of the weights of all that is on
    // the stack. The token handlers return true to be called again with the same token, after they
    // have changed the mode or the stack.
    class Model {
    public:
        Model(std::string_view html, std::size_t limit)
            : m_tokens(html)
            , m_limit(limit)
            , m_budget(WORK_PER_BYTE * html.size() + WORK_ALLOWANCE)
        {
            // Must come before the first push: push_raw copies the old value into same_below, and
            // a zero there would point to the html element instead of meaning none.
            m_html_top.fill(-1);
            m_quirks = declares_quirks(html);
            // Both elements are there from the start, also for a page that names neither. While
            // the head is being read, m_phase tells that the body is not open yet. As the two
            // lowest elements they weigh nothing.
            Element html_element;
            html_element.tag = GUMBO_TAG_HTML;
            push_raw(html_element);
            Element body;
            body.tag = GUMBO_TAG_BODY;
            push_raw(body);
            m_deepest = 0;
        }

        // Returns the greatest weight reached, or limit + 1 when the work budget is used up.
        // Reading stops as soon as the limit is passed, so a result above it says only that the
        // page is too deep, not by how much.
        std::size_t run()
        {
            Token token;
            Text text = Text::none;
            while (!m_done && m_deepest <= m_limit) {
                // Checked once for each tag, so the steps for a single tag may go past the budget
                // before it is noticed.
                if (m_work > m_budget)
                    return m_limit + 1;
                const bool foreign = top().ns != Ns::html;
                const bool more = m_tokens.next(token, foreign, text);
                // Text comes before the tag that next() returns with it, so it is handled first,
                // and also when there is no further tag. Text alone can deepen the stack, as it
                // opens formatting elements again.
                if (text != Text::none)
                    process_text(text);
                if (!more)
                    break;
                process(token);
            }
            return m_deepest;
        }

    private:
        static bool declares_quirks(std::string_view html)
        {
            // Passes white space and comments before the doctype. A page that starts with anything
            // else, or whose comment never ends, counts as quirks mode. After the keyword only the
            // name is looked at: "html" in any case gives false, a missing or other name gives
            // true.
            std::size_t i = 0;
            for (;;) {
                while (i < html.size() && is_html_space(html[i]))
                    ++i;
                if (html.compare(i, 4, "<!--") != 0)
                    break;
                // Searches from the comment's own dashes, so that they may serve as the end of it
                // as well when a ">" follows them directly.
                const std::size_t end = html.find("-->", i + 2);
                if (end == std::string_view::npos)
                    return true;
                i = end + 3;
            }
            if (!ascii_iequal(html.substr(i, 9), "<!doctype"))
                return true;
            i += 9;
            while (i < html.size() && is_html_space(html[i]))
                ++i;
            const std::size_t name = i;
            while (i < html.size() && !is_html_space(html[i]) && html[i] != '>')
                ++i;
            return !ascii_iequal(html.substr(name, i - name), "html");
        }

        // Before the body: what the parser's head modes do with the tags that matter here.
        enum class Phase { head, head_noscript, after_head, body };

        const Element& top() const { return m_stack.back(); }
        std::int32_t top_index() const { return static_cast<std::int32_t>(m_stack.size()) - 1; }

        // Special elements matter twice: they keep an ordinary end tag from closing anything below
        // them, and they are the blocks that adoption_agency looks for. The set differs from that
        // of stops_scope: the SVG title stops a scope but is not special.
        static bool is_special(const Element& e)
        {
            switch (e.ns) {
            case Ns::html:
                return tag_in<GUMBO_TAG_ADDRESS, GUMBO_TAG_APPLET, GUMBO_TAG_AREA, GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE,
                    GUMBO_TAG_BASE, GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BODY,
                    GUMBO_TAG_BR, GUMBO_TAG_BUTTON, GUMBO_TAG_CAPTION, GUMBO_TAG_CENTER, GUMBO_TAG_COL,
                    GUMBO_TAG_COLGROUP, GUMBO_TAG_MENUITEM, GUMBO_TAG_DD, GUMBO_TAG_DETAILS, GUMBO_TAG_DIR,
                    GUMBO_TAG_DIV, GUMBO_TAG_DL, GUMBO_TAG_DT, GUMBO_TAG_EMBED, GUMBO_TAG_FIELDSET,
                    GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE, GUMBO_TAG_FOOTER, GUMBO_TAG_FORM, GUMBO_TAG_FRAME,
                    GUMBO_TAG_FRAMESET, GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5,
                    GUMBO_TAG_H6, GUMBO_TAG_HEAD, GUMBO_TAG_HEADER, GUMBO_TAG_HGROUP, GUMBO_TAG_HR, GUMBO_TAG_HTML,
                    GUMBO_TAG_IFRAME, GUMBO_TAG_IMG, GUMBO_TAG_INPUT, GUMBO_TAG_ISINDEX, GUMBO_TAG_LI, GUMBO_TAG_LINK,
                    GUMBO_TAG_LISTING, GUMBO_TAG_MARQUEE, GUMBO_TAG_MENU, GUMBO_TAG_META, GUMBO_TAG_NAV,
                    GUMBO_TAG_NOEMBED, GUMBO_TAG_NOFRAMES, GUMBO_TAG_NOSCRIPT, GUMBO_TAG_OBJECT, GUMBO_TAG_OL,
                    GUMBO_TAG_P, GUMBO_TAG_PARAM, GUMBO_TAG_PLAINTEXT, GUMBO_TAG_PRE, GUMBO_TAG_SCRIPT,
                    GUMBO_TAG_SECTION, GUMBO_TAG_SELECT, GUMBO_TAG_STYLE, GUMBO_TAG_SUMMARY, GUMBO_TAG_TABLE,
                    GUMBO_TAG_TBODY, GUMBO_TAG_TD, GUMBO_TAG_TEMPLATE, GUMBO_TAG_TEXTAREA, GUMBO_TAG_TFOOT,
                    GUMBO_TAG_TH, GUMBO_TAG_THEAD, GUMBO_TAG_TITLE, GUMBO_TAG_TR, GUMBO_TAG_UL, GUMBO_TAG_WBR,
                    GUMBO_TAG_XMP>(e.tag);
            case Ns::math:
                return tag_in<GUMBO_TAG_MI, GUMBO_TAG_MO, GUMBO_TAG_MN, GUMBO_TAG_MS, GUMBO_TAG_MTEXT,
                    GUMBO_TAG_ANNOTATION_XML>(e.tag);
            case Ns::svg:
                return tag_in<GUMBO_TAG_FOREIGNOBJECT, GUMBO_TAG_DESC>(e.tag);
            }
            return false;
        }

        // Table scope is stopped by html, table and template alone, and by no foreign element. The
        // other three share a longer list; button scope adds button to it, and list scope adds ol
        // and ul.
        static bool stops_scope(const Element& e, Scope scope)
        {
            switch (e.ns) {
            case Ns::math:
                return scope != table_scope
                    && tag_in<GUMBO_TAG_MI, GUMBO_TAG_MO, GUMBO_TAG_MN, GUMBO_TAG_MS, GUMBO_TAG_MTEXT,
                        GUMBO_TAG_ANNOTATION_XML>(e.tag);
            case Ns::svg:
                return scope != table_scope && tag_in<GUMBO_TAG_FOREIGNOBJECT, GUMBO_TAG_DESC, GUMBO_TAG_TITLE>(e.tag);
            case Ns::html:
                break;
            }
            if (tag_in<GUMBO_TAG_HTML, GUMBO_TAG_TABLE, GUMBO_TAG_TEMPLATE>(e.tag))
                return true;
            if (scope == table_scope)
                return false;
            if (tag_in<GUMBO_TAG_APPLET, GUMBO_TAG_CAPTION, GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_MARQUEE,
                    GUMBO_TAG_OBJECT>(e.tag))
                return true;
            return (scope == button_scope && e.tag == GUMBO_TAG_BUTTON)
                || (scope == list_scope && (e.tag == GUMBO_TAG_OL || e.tag == GUMBO_TAG_UL));
        }

        // The parser resets its insertion mode by the nearest of these, whatever their namespace.
        static bool sets_mode(const Element& e)
        {
            return tag_in<GUMBO_TAG_SELECT, GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_TR, GUMBO_TAG_TBODY, GUMBO_TAG_THEAD,
                GUMBO_TAG_TFOOT, GUMBO_TAG_CAPTION, GUMBO_TAG_COLGROUP, GUMBO_TAG_TABLE, GUMBO_TAG_TEMPLATE,
                GUMBO_TAG_BODY, GUMBO_TAG_FRAMESET, GUMBO_TAG_HTML>(e.tag);
        }

        // Inside these MathML elements text and start tags follow the rules of HTML, except for
        // mglyph and malignmark, which process() leaves in MathML. At the points told by
        // is_html_point every start tag follows them.
        static bool is_mathml_text_point(const Element& e)
        {
            return e.ns == Ns::math
                && tag_in<GUMBO_TAG_MI, GUMBO_TAG_MO, GUMBO_TAG_MN, GUMBO_TAG_MS, GUMBO_TAG_MTEXT>(e.tag);
        }

        static bool is_html_point(const Element& e)
        {
            return (e.ns == Ns::svg && tag_in<GUMBO_TAG_FOREIGNOBJECT, GUMBO_TAG_DESC, GUMBO_TAG_TITLE>(e.tag))
                || e.html_integration;
        }

        // Takes -1 for "none" and answers false. The namespace is compared too, so an SVG element
        // whose name is also an HTML tag is not mistaken for it.
        bool is_html(std::int32_t index, GumboTag tag) const
        {
            return index >= 0 && m_stack[static_cast<std::size_t>(index)].ns == Ns::html
                && m_stack[static_cast<std::size_t>(index)].tag == tag;
        }

        bool top_is(GumboTag tag) const { return is_html(top_index(), tag); }

        bool template_open() const { return m_html_top[GUMBO_TAG_TEMPLATE] >= 0; }

        // ---- The stack

        // Pushes without touching the list of formatting elements; every derived index is set here.
        void push_raw(Element e)
        {
            // Each push costs one unit of work, also when an element is only put back. This is how
            // long rebuilding of the stack comes to count against the budget.
            ++m_work;
            const std::int32_t index = static_cast<std::int32_t>(m_stack.size());
            const Element* below = m_stack.empty() ? nullptr : &m_stack.back();
            // Gives this element's own index if it is of the wanted kind, and otherwise the answer
            // the element below already holds. Each field is thus set in constant time, however
            // high the stack is.
            const auto nearest = [&](bool self, std::int32_t Element::*field) {
                return self ? index : below ? below->*field : -1;
            };
            // Worked out again at every push, since an element that is put back may have another
            // parent than before.
            e.weight = index < 2 ? 0 : weight(e, below);
            if (e.ns == Ns::html) {
                e.same_below = m_html_top[e.tag];
                m_html_top[e.tag] = index;
            } else {
                // The map holds the topmost foreign element for each hash. The index found there
                // goes into same_below, so the elements of one hash form a chain from the top
                // down, which pop_raw takes back link by link.
                auto [it, fresh] = m_foreign_top.try_emplace(e.name_hash, index);
                e.same_below = fresh ? -1 : it->second;
                it->second = index;
            }
            const bool special = is_special(e);
            e.special_below = nearest(special, &Element::special_below);
            e.list_stop_below = nearest(special
                    && !(e.ns == Ns::html
                        && (e.tag == GUMBO_TAG_ADDRESS || e.tag == GUMBO_TAG_DIV || e.tag == GUMBO_TAG_P)),
                &Element::list_stop_below);
            e.html_below = nearest(e.ns == Ns::html, &Element::html_below);
            e.mode_below = nearest(sets_mode(e), &Element::mode_below);
            e.table_below = nearest(e.ns == Ns::html && e.tag == GUMBO_TAG_TABLE, &Element::table_below);
            e.template_below = nearest(e.ns == Ns::html && e.tag == GUMBO_TAG_TEMPLATE, &Element::template_below);
            e.select_stop_below
                = nearest(!(e.ns == Ns::html && (e.tag == GUMBO_TAG_OPTION || e.tag == GUMBO_TAG_OPTGROUP)),
                    &Element::select_stop_below);
            for (std::size_t s = 0; s < scope_count; ++s)
                e.scope_below[s] = stops_scope(e, static_cast<Scope>(s)) ? index : below ? below->scope_below[s] : -1;
            m_weight += e.weight;
            if (e.listed)
                m_open_listed[e.serial] = index;
            m_stack.push_back(e);
            // Only ever goes up; pop_raw lowers m_weight but leaves the peak alone.
            m_deepest = std::max(m_deepest, m_weight);
        }

        // Takes back what push_raw did, and is right only for the topmost element, as same_below
        // restores what was on top before it. It has no guard for html and body; pop() has. An
        // entry in m_formatting stays where it is, and only its link to the stack is removed.
        Element pop_raw()
        {
            ++m_work;
            Element e = m_stack.back();
            m_stack.pop_back();
            if (e.ns == Ns::html)
                m_html_top[e.tag] = e.same_below;
            else if (e.same_below >= 0)
                m_foreign_top[e.name_hash] = e.same_below;
            else
                m_foreign_top.erase(e.name_hash);
            m_weight -= e.weight;
            if (e.listed)
                m_open_listed.erase(e.serial);
            return e;
        }

        // Elements in their place in a list or a table do not nest by themselves: each needs the list or the
        // table, which is counted. Anywhere else they count like any other.
        static std::uint8_t weight(const Element& e, const Element* parent)
        {
            // A ul with an li, holding a ul with an li, weighs 1 + 0 + 1 + 0 = 2. The same li
            // straight inside a div weighs 1. Table parts weigh nothing under any parent, so ten
            // tables nested through their cells weigh ten.
            if (e.ns != Ns::html)
                return 1;
            const auto parent_is = [&](std::initializer_list<GumboTag> tags) {
                return parent && parent->ns == Ns::html && is_one_of(parent->tag, tags);
            };
            switch (e.tag) {
            case GUMBO_TAG_CAPTION:
            case GUMBO_TAG_COLGROUP:
            case GUMBO_TAG_TBODY:
            case GUMBO_TAG_THEAD:
            case GUMBO_TAG_TFOOT:
            case GUMBO_TAG_TR:
            case GUMBO_TAG_TD:
            case GUMBO_TAG_TH:
                return 0;
            case GUMBO_TAG_LI:
                return parent_is({ GUMBO_TAG_UL, GUMBO_TAG_OL, GUMBO_TAG_MENU, GUMBO_TAG_DIR }) ? 0 : 1;
            case GUMBO_TAG_DD:
            case GUMBO_TAG_DT:
                return parent_is({ GUMBO_TAG_DL }) ? 0 : 1;
            default:
                return 1;
            }
        }

        // Only foreign elements get a name and a hash, since HTML elements are told apart by their
        // tag. The derived fields are left for push_raw to fill in.
        Element make(const Token& token, Ns ns)
        {
            Element e;
            e.tag = token.tag;
            e.ns = ns;
            e.serial = m_serial++;
            if (ns != Ns::html) {
                e.name = token.source_name;
                e.name_hash = lower_hash(token.source_name);
                if (ns == Ns::math && token.tag == GUMBO_TAG_ANNOTATION_XML)
                    e.html_integration = token.attribute_is("encoding", "text/html")
                        || token.attribute_is("encoding", "application/xhtml+xml");
            }
            return e;
        }

        // For elements that have no tag of their own at this place in the page: a tbody, tr,
        // colgroup or body that the parser adds, and formatting elements opened again.
        Element make(GumboTag tag)
        {
            Element e;
            e.tag = tag;
            e.serial = m_serial++;
            return e;
        }

        void push(const Token& token, Ns ns = Ns::html) { push_raw(make(token, ns)); }

        // Pops the current node; a formatting element popped so stays in the list, for the parser to open again.
        void pop()
        {
            // With only html and body left this does nothing. A loop that pops until it finds
            // something must therefore test the stack's size itself, or it would never end.
            if (m_stack.size() > 2)
                pop_raw();
        }

        // The element at `index` goes too. An index of -1 would take everything down to the body,
        // so callers first test that there is an element to close.
        void pop_until(std::int32_t index)
        {
            while (top_index() >= index && m_stack.size() > 2)
                pop();
        }

        void pop_until_html(GumboTag tag)
        {
            const std::int32_t index = m_html_top[tag];
            if (index >= 0)
                pop_until(index);
        }

        // Takes an element out of the middle of the stack, or puts one in: those above it are taken off and put
        // back, so that what each of them records about the elements below it stays true.
        void erase(std::int32_t index)
        {
            std::vector<Element> above;
            while (top_index() > index)
                above.push_back(pop_raw());
            // The element itself leaves here, between the two loops. Those put back are weighed
            // anew: with ul, a, li on the stack, taking out the a puts the li directly in the ul,
            // and its weight goes from 1 to 0.
            pop_raw();
            for (auto it = above.rbegin(); it != above.rend(); ++it)
                push_raw(*it);
        }

        void insert(std::int32_t index, Element e)
        {
            std::vector<Element> above;
            while (top_index() >= index)
                above.push_back(pop_raw());
            push_raw(e);
            for (auto it = above.rbegin(); it != above.rend(); ++it)
                push_raw(*it);
        }

        bool in_scope(GumboTag tag, Scope scope) const
        {
            // The element is in scope when nothing that stops the scope lies above it. With html,
            // body, p, table at 0 to 3, button scope stops at 3, above the p at 2, so the p is out
            // of scope. Equal indexes count as in scope, because an element may stop the scope it
            // is sought in.
            const std::int32_t index = m_html_top[tag];
            return index >= 0 && top().scope_below[scope] <= index;
        }

        // The same question for one element already picked by its index, such as the nearest
        // heading of whichever level or the remembered form.
        bool index_in_scope(std::int32_t index) const
        {
            return index >= 0 && top().scope_below[default_scope] <= index;
        }

        void generate_implied_end_tags(GumboTag except = GUMBO_TAG_LAST)
        {
            // The default value is no element's tag, so without an argument nothing is spared. The
            // loop ends at the body at the latest, which has no implied end.
            while (top().ns == Ns::html && has_implied_end(top().tag) && top().tag != except)
                pop();
        }

        // Closes the topmost element of that tag and everything open inside it.
        void close(GumboTag tag)
        {
            // Does not look at scopes: it would close an element of that tag on the far side of a
            // table or a template. Callers ask in_scope or an equal question first.
            generate_implied_end_tags(tag);
            pop_until_html(tag);
        }

        void close_p()
        {
            // Uses button scope, so a paragraph outside an open button is not closed by a block
            // inside it.
            if (in_scope(GUMBO_TAG_P, button_scope))
                close(GUMBO_TAG_P);
        }

        Mode mode() const { return m_mode; }

        // The insertion mode the parser takes after closing a table, a select or a template.
        void reset_mode()
        {
            // Follows the mode_below links from the top, so only elements that can set a mode are
            // visited. The body at index 1 is met before the root, so the case for html is reached
            // only by an element of that name higher up.
            for (std::int32_t index = top().mode_below; index >= 0;) {
                const Element& e = m_stack[static_cast<std::size_t>(index)];
                switch (e.tag) {
                case GUMBO_TAG_SELECT:
                    // The table must be nearer than the nearest template. With neither open both
                    // are -1, and the plain select mode is taken.
                    m_mode = e.table_below > e.template_below ? Mode::select_in_table : Mode::select;
                    return;
                case GUMBO_TAG_TD:
                case GUMBO_TAG_TH:
                    m_mode = Mode::cell;
                    return;
                case GUMBO_TAG_TR:
                    m_mode = Mode::row;
                    return;
                case GUMBO_TAG_TBODY:
                case GUMBO_TAG_THEAD:
                case GUMBO_TAG_TFOOT:
                    m_mode = Mode::table_body;
                    return;
                case GUMBO_TAG_CAPTION:
                    m_mode = Mode::caption;
                    return;
                case GUMBO_TAG_COLGROUP:
                    m_mode = Mode::column_group;
                    return;
                case GUMBO_TAG_TABLE:
                    m_mode = Mode::table;
                    return;
                case GUMBO_TAG_TEMPLATE:
                    // Tags count here in any namespace, so a foreign element named template may be
                    // met while no HTML template is open. There is no mode to take then, and the
                    // walk goes on below it.
                    if (!m_template_modes.empty()) {
                        m_mode = m_template_modes.back();
                        return;
                    }
                    break;
                case GUMBO_TAG_FRAMESET:
                    m_mode = Mode::frameset;
                    return;
                case GUMBO_TAG_HTML:
                    m_mode = Mode::after_head;
                    return;
                default:
                    m_mode = Mode::body;
                    return;
                }
                // Goes on from the element underneath: its link gives the next one that can set a
                // mode, itself included.
                index = index > 0 ? m_stack[static_cast<std::size_t>(index - 1)].mode_below : -1;
            }
            m_mode = Mode::body;
        }

        // Pops until the current node is one of these (or the root).
        void clear_to(std::initializer_list<GumboTag> tags)
        {
            // The element found stays open. A foreign element with one of these names does not
            // stop the loop.
            while (m_stack.size() > 2 && !(top().ns == Ns::html && is_one_of(top().tag, tags)))
                pop();
        }

        // ---- The list of formatting elements

        std::int32_t open_index(std::uint32_t serial) const
        {
            const auto it = m_open_listed.find(serial);
            return it == m_open_listed.end() ? -1 : it->second;
        }

        // The last entry of that tag after the last marker, or -1.
        std::int32_t last_formatting(GumboTag tag) const
        {
            for (std::size_t i = m_formatting.size(); i-- > 0;) {
                if (m_formatting[i].marker)
                    return -1;
                if (m_formatting[i].tag == tag)
                    return static_cast<std::int32_t>(i);
            }
            return -1;
        }

        // Drops an entry; its element, if open, stays open.
        void unlist(std::size_t entry)
        {
            // `f` refers into the vector, so it must not be used after the erase at the end. An
            // open element loses its mark here, so that popping it later leaves m_open_listed
            // alone.
            const Formatting& f = m_formatting[entry];
            if (!f.marker) {
                const std::int32_t index = open_index(f.serial);
                if (index >= 0) {
                    m_stack[static_cast<std::size_t>(index)].listed = false;
                    m_open_listed.erase(f.serial);
                }
            }
            // Later entries move down by one. Whoever holds an index into the list must correct it
            // or look it up again.
            m_formatting.erase(m_formatting.begin() + static_cast<std::ptrdiff_t>(entry));
        }

        void clear_to_marker()
        {
            // The marker goes as well. Without any marker the whole list is emptied. Elements of
            // the dropped entries that are still open stay on the stack, but reconstruct() won't
            // open them again.
            while (!m_formatting.empty()) {
                const bool marker = m_formatting.back().marker;
                unlist(m_formatting.size() - 1);
                if (marker)
                    return;
            }
        }

        // Set when a cell, caption, template, applet, marquee or object opens: formatting elements
        // from outside are not opened again inside it. The code that closes such an element calls
        // clear_to_marker to match.
        void add_marker() { m_formatting.push_back(Formatting { .marker = true, .identity = {} }); }

        // The parser takes two formatting elements for alike when they have the same attributes, in any order.
        static std::string identity(const Token& token)
        {
            // Builds one string for comparison: names in lower case and sorted, values as written.
            // The NUL after each part keeps different pairs apart: "ab" with "c" and "a" with "bc"
            // would otherwise give the same text.
            std::vector<std::pair<std::string, std::string_view>> parts;
            for (const Attribute& a : token.attributes) {
                std::string name;
                for (const char c : a.name)
                    name += ascii_lower(c);
                parts.emplace_back(std::move(name), a.value);
            }
            // Of two attributes of one name, the first counts.
            std::stable_sort(
                parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            std::string out;
            for (std::size_t i = 0; i < parts.size(); ++i) {
                // Sorting has put repeats of a name side by side, and being stable it kept their
                // page order, so the one left in is the first.
                if (i > 0 && parts[i].first == parts[i - 1].first)
                    continue;
                out += parts[i].first;
                out += '\0';
                out += parts[i].second;
                out += '\0';
            }
            return out;
        }

        // Callers run reconstruct() first, so that the new element opens inside the older ones
        // that are due again. The element's serial ties it to the entry added at the end.
        void push_formatting(const Token& token)
        {
            Element e = make(token, Ns::html);
            e.listed = true;
            const std::uint32_t serial = e.serial;
            push_raw(e);
            Formatting entry { .tag = token.tag, .serial = serial, .identity = identity(token) };
            // The parser keeps no more than three like entries after the last marker, dropping the earliest.
            int like = 0;
            std::size_t earliest = 0;
            // Runs from the end of the list, so `earliest` finishes on the oldest like entry. For
            // a fourth b in a row with the same attributes three are found and the first is
            // dropped: its element remains open, but won't be opened again once closed.
            for (std::size_t i = m_formatting.size(); i-- > 0 && !m_formatting[i].marker;)
                if (m_formatting[i].tag == entry.tag && m_formatting[i].identity == entry.identity) {
                    ++like;
                    earliest = i;
                }
            if (like >= 3)
                unlist(earliest);
            m_formatting.push_back(std::move(entry));
            m_deepest = std::max(m_deepest, m_weight);
        }

        // A walk through the list. It gives the list's size when nothing is found, so it must be
        // asked only about a listed element, which has its entry for as long as it is marked so.
        std::size_t entry_of(std::uint32_t serial) const
        {
            const auto it = std::find_if(m_formatting.begin(), m_formatting.end(),
                [&](const Formatting& f) { return !f.marker && f.serial == serial; });
            return static_cast<std::size_t>(it - m_formatting.begin());
        }

        // The parser's "adoption agency" for an end tag of a formatting element: the element is closed, and where
        // blocks were opened inside it a copy of it moves into them.
        void adoption_agency(GumboTag tag)
        {
            // An element that is open but no longer in the list, for instance because a fourth
            // like it pushed its entry out, is simply closed.
            if (top_is(tag) && !top().listed) {
                pop();
                return;
            }
            // Each round deals with one entry of the tag, and there are at most eight. Example: a
            // b holding a p, then the end tag of b. The first round turns b, p into p, b, with a
            // new b; the second finds no block above that b, closes it and drops its entry. The p
            // stays open.
            for (int round = 0; round < 8; ++round) {
                const std::int32_t found = last_formatting(tag);
                if (found < 0)
                    return;
                std::size_t entry = static_cast<std::size_t>(found);
                const std::int32_t formatting = open_index(m_formatting[entry].serial);
                // The element was closed already by something around it; what remains is to forget
                // the entry, so that it is not opened again.
                if (formatting < 0) {
                    unlist(entry);
                    return;
                }
                if (!in_scope(tag, default_scope))
                    return;
                std::int32_t block = -1;
                // Takes the lowest special element above the formatting one, that is, the first
                // opened inside it.
                for (std::int32_t i = formatting + 1; i <= top_index(); ++i)
                    if (is_special(m_stack[static_cast<std::size_t>(i)])) {
                        block = i;
                        break;
                    }
                // The usual case, with no block inside: the element closes with everything above
                // it, and its entry goes.
                if (block < 0) {
                    pop_until(formatting);
                    unlist(entry);
                    return;
                }
                // The stack from the formatting element up is taken off and put back changed: of the elements
                // between it and the block, those not listed leave, and those listed beyond the third stay but are
                // no longer listed; the formatting element leaves, and a copy of it goes on the block.
                std::vector<Element> above;
                while (top_index() > formatting)
                    above.push_back(pop_raw());
                const Element formatting_element = pop_raw();
                // Popping gave the topmost element first. After this the order is that of the
                // stack, with above[0] directly over the formatting element and the block at
                // block_at.
                std::reverse(above.begin(), above.end());
                const auto block_at = static_cast<std::size_t>(block - formatting - 1);
                std::vector<bool> leaves(above.size(), false);
                // The place in the list where the copy's entry will go. It starts right behind the
                // old entry, which is also the answer when no listed element lies in between.
                std::size_t bookmark = entry + 1;
                bool first = true;
                int step = 0;
                // Goes from just below the block down towards the formatting element. `step`
                // counts the unlisted elements as well, so they use up the first three places too.
                for (std::size_t k = block_at; k-- > 0;) {
                    Element& e = above[k];
                    if (++step > 3 && e.listed) {
                        // Taking an entry out moves all later ones down, so `bookmark` and `entry`
                        // each drop by one if they lay behind it.
                        const std::size_t at = entry_of(e.serial);
                        m_formatting.erase(m_formatting.begin() + static_cast<std::ptrdiff_t>(at));
                        bookmark -= at < bookmark ? 1 : 0;
                        entry -= at < entry ? 1 : 0;
                        // Must be cleared before the element is put back: push_raw would otherwise
                        // enter its serial in m_open_listed, though no entry has it now.
                        e.listed = false;
                        continue;
                    }
                    if (!e.listed) {
                        leaves[k] = true;
                        continue;
                    }
                    // The listed element nearest the block settles the place: the copy is entered
                    // right after it, so that it is opened again inside that element.
                    if (first)
                        bookmark = entry_of(e.serial) + 1;
                    first = false;
                }
                // Has the tag and the listed mark of the old element but a serial of its own. The
                // entry gets the same serial further down, which makes the copy the open element
                // of that entry.
                Element copy = formatting_element;
                copy.serial = m_serial++;
                for (std::size_t k = 0; k < above.size(); ++k) {
                    if (!leaves[k])
                        push_raw(above[k]);
                    if (k == block_at)
                        push_raw(copy);
                }
                Formatting moved = std::move(m_formatting[entry]);
                moved.serial = copy.serial;
                // Erasing the old entry moves the place down too if it lies behind it. With entry
                // 2 and bookmark 3, the erase makes it 2, and the entry goes back where it was.
                if (entry < bookmark)
                    --bookmark;
                m_formatting.erase(m_formatting.begin() + static_cast<std::ptrdiff_t>(entry));
                m_formatting.insert(m_formatting.begin() + static_cast<std::ptrdiff_t>(bookmark), std::move(moved));
            }
        }

        // The parser opens again, in the current node, the formatting elements after the last marker that were
        // closed without their end tag.
        void reconstruct()
        {
            // Only the closed entries at the end of the list are opened again, back to the nearest
            // open one or marker. Example: p, b and i are open and the p ends, which closes all
            // three. When a new p is followed by text, b and then i are opened in it, in the order
            // of the list.
            const auto open = [&](const Formatting& f) { return f.marker || open_index(f.serial) >= 0; };
            if (m_formatting.empty() || open(m_formatting.back()))
                return;
            std::size_t first = m_formatting.size() - 1;
            while (first > 0 && !open(m_formatting[first - 1]))
                --first;
            for (std::size_t i = first; i < m_formatting.size(); ++i) {
                Element e = make(m_formatting[i].tag);
                e.listed = true;
                // The entry now stands for the new element; its attributes in `identity` stay as
                // they were for later comparisons.
                m_formatting[i].serial = e.serial;
                push_raw(e);
            }
        }

        void process_text(Text text)
        {
            if (m_mode == Mode::frameset || m_mode == Mode::after_frameset)
                return;
            // With a template open in the head its content follows the insertion mode instead of
            // the phase, so this is passed over. White space leaves the head as it is; other text
            // opens the body.
            if (m_phase != Phase::body && m_html_top[GUMBO_TAG_TEMPLATE] < 0) {
                if (text == Text::space)
                    return;
                text_in_head();
            }
            // Stands before the test for foreign content, so that text inside an SVG also keeps a
            // later frameset from replacing the body.
            if (text == Text::other)
                m_frameset_ok = false;
            const Element& current = top();
            if (current.ns != Ns::html && !is_mathml_text_point(current) && !is_html_point(current))
                return;
            switch (mode()) {
            case Mode::body:
            case Mode::cell:
            case Mode::caption:
            case Mode::in_template:
                reconstruct();
                return;
            case Mode::column_group:
                // White space may stand in a column group. Other text closes it and is then
                // treated as text in the table. If the current node is no colgroup, as in a
                // template that began with a col tag, the text changes nothing.
                if (text == Text::space || !top_is(GUMBO_TAG_COLGROUP))
                    return;
                pop();
                m_mode = Mode::table;
                [[fallthrough]];
            case Mode::table:
            case Mode::table_body:
            case Mode::row:
                // Text in a table goes before it, and only text that is not white space does so.
                if (text == Text::other)
                    reconstruct();
                return;
            case Mode::after_head:
                if (text == Text::space)
                    return;
                // Text other than white space opens a body at this point as well, on top of what
                // is open.
                push_raw(make(GUMBO_TAG_BODY));
                m_mode = Mode::body;
                reconstruct();
                return;
            case Mode::select:
            case Mode::select_in_table:
            case Mode::frameset:
            case Mode::after_frameset:
                return;
            }
        }

        // ---- Raw text

        void raw_text(const Token& token, RawText kind)
        {
            // Pushed although nothing can open inside it, so that the element itself is counted in
            // the depth. The skip must follow at once, or next() would read the text as tags. If
            // the text runs to the end of the page the measure is done, and the stack no longer
            // matters.
            push(token);
            if (!m_tokens.skip_raw_text(kind, token.name)) {
                m_done = true;
                return;
            }
            pop();
        }

        // ---- Before the body

        void text_in_head()
        {
            // In this phase the noscript element is on the stack and has to go. The head has no
            // element there, so leaving it only changes the phase.
            if (m_phase == Phase::head_noscript) {
                pop();
                m_phase = Phase::head;
            }
            if (m_phase == Phase::head || m_phase == Phase::after_head)
                m_phase = Phase::body;
        }

        // True when the token was taken; false to give it to the body.
        bool head_token(const Token& token)
        {
            // Called only before the body and while no template is open. Neither a head nor a body
            // tag pushes anything, since a head is not kept on the stack and the body is on it
            // from the start.
            const GumboTag tag = token.tag;
            if (m_phase == Phase::head_noscript) {
                if (token.end && tag == GUMBO_TAG_NOSCRIPT) {
                    pop();
                    m_phase = Phase::head;
                    return true;
                }
                // The few tags that may stand in a noscript in the head; they leave the phase as
                // it is.
                if (!token.end
                    && tag_in<GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND, GUMBO_TAG_LINK, GUMBO_TAG_META, GUMBO_TAG_NOFRAMES,
                        GUMBO_TAG_STYLE>(tag))
                    return head_content(token);
                if ((!token.end && (tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_NOSCRIPT))
                    || (token.end && tag != GUMBO_TAG_BR))
                    return true;
                // Anything else ends the noscript, and the same tag is then judged below by the
                // rules of the head.
                pop();
                m_phase = Phase::head;
            }
            if (token.end) {
                if (tag == GUMBO_TAG_TEMPLATE) {
                    close_template();
                    return true;
                }
                if (tag == GUMBO_TAG_HEAD && m_phase == Phase::head) {
                    m_phase = Phase::after_head;
                    return true;
                }
                // An end tag for something that can't be open here is dropped. Those for body,
                // html and br open the body, and are then handled there.
                if (tag != GUMBO_TAG_BODY && tag != GUMBO_TAG_HTML && tag != GUMBO_TAG_BR)
                    return true;
                m_phase = Phase::body;
                return false;
            }
            if (tag == GUMBO_TAG_HTML || tag == GUMBO_TAG_HEAD)
                return true;
            if (tag == GUMBO_TAG_TEMPLATE) {
                start_template(token);
                return true;
            }
            if (tag == GUMBO_TAG_BODY) {
                m_phase = Phase::body;
                // A body tag written in the page rules out a frameset later on, while a body that
                // opened by itself does not.
                m_frameset_ok = false;
                return true;
            }
            if (tag == GUMBO_TAG_FRAMESET) {
                push(token);
                m_phase = Phase::body;
                m_mode = Mode::frameset;
                return true;
            }
            if (tag_in<GUMBO_TAG_BASE, GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND, GUMBO_TAG_LINK, GUMBO_TAG_META,
                    GUMBO_TAG_TITLE, GUMBO_TAG_NOFRAMES, GUMBO_TAG_STYLE, GUMBO_TAG_SCRIPT>(tag)
                || (m_phase == Phase::head && tag == GUMBO_TAG_MENUITEM))
                return head_content(token);
            // Only before the head has ended. Later a noscript opens the body like any other
            // content.
            if (m_phase == Phase::head && tag == GUMBO_TAG_NOSCRIPT) {
                push(token);
                m_phase = Phase::head_noscript;
                return true;
            }
            m_phase = Phase::body;
            return false;
        }

        bool head_content(const Token& token)
        {
            // Elements without content, such as meta and link, need no step, since they never stay
            // open. The answer is always true, so that head_token can pass it on as its own.
            switch (token.tag) {
            case GUMBO_TAG_TITLE:
                raw_text(token, RawText::rcdata);
                break;
            case GUMBO_TAG_NOFRAMES:
            case GUMBO_TAG_STYLE:
                raw_text(token, RawText::rawtext);
                break;
            case GUMBO_TAG_SCRIPT:
                raw_text(token, RawText::script);
                break;
            default:
                break;
            }
            return true;
        }

        bool frameset_token(const Token& token)
        {
            if (token.end) {
                // The test of the size keeps the body from being popped. When the frameset that
                // closes was the outermost, the mode changes, and later frameset start tags are no
                // longer taken.
                if (token.tag == GUMBO_TAG_FRAMESET && m_mode == Mode::frameset && m_stack.size() > 2) {
                    pop();
                    if (!top_is(GUMBO_TAG_FRAMESET))
                        m_mode = Mode::after_frameset;
                }
                return false;
            }
            if (token.tag == GUMBO_TAG_NOFRAMES)
                raw_text(token, RawText::rawtext);
            else if (token.tag == GUMBO_TAG_FRAMESET && m_mode == Mode::frameset)
                push(token);
            return false;
        }

        // After a reset by a foreign element named html, the parser opens a second body for what comes next.
        bool after_head_token(const Token& token)
        {
            const GumboTag tag = token.tag;
            if (token.end) {
                if (tag == GUMBO_TAG_TEMPLATE) {
                    close_template();
                    return false;
                }
                if (tag != GUMBO_TAG_BODY && tag != GUMBO_TAG_HTML && tag != GUMBO_TAG_BR)
                    return false;
            } else if (tag == GUMBO_TAG_HTML || tag == GUMBO_TAG_HEAD) {
                return false;
            } else if (tag == GUMBO_TAG_FRAMESET) {
                push(token);
                m_mode = Mode::frameset;
                return false;
            } else if (tag == GUMBO_TAG_TEMPLATE) {
                start_template(token);
                return false;
            } else if (tag_in<GUMBO_TAG_BASE, GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND, GUMBO_TAG_LINK, GUMBO_TAG_META,
                           GUMBO_TAG_NOFRAMES, GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE, GUMBO_TAG_TITLE>(tag)) {
                head_content(token);
                return false;
            }
            // The remaining tags open the new body and go round once more in body mode, except for
            // a body start tag, which has done its work with this.
            push_raw(make(GUMBO_TAG_BODY));
            m_mode = Mode::body;
            if (tag == GUMBO_TAG_BODY && !token.end) {
                m_frameset_ok = false;
                return false;
            }
            return true;
        }

        // ---- Dispatch

        void process(const Token& token)
        {
            // A td straight inside a table takes three rounds: table mode adds a tbody, table body
            // mode adds a tr, and row mode pushes the td and returns false. The fixed number of
            // rounds ends the loop even if handlers keep on returning true.
            for (int round = 0; round < 64 && !m_done; ++round) {
                if (m_phase != Phase::body && m_html_top[GUMBO_TAG_TEMPLATE] < 0 && head_token(token))
                    return;
                // Taken anew in each round, as the round before may have changed the stack.
                const Element& current = top();
                // End tags never pass as HTML content below a foreign current node. They go to
                // foreign_token, which looks for a foreign element to close and falls back on the
                // HTML rules itself.
                const bool html_content = current.ns == Ns::html
                    || (!token.end
                        && ((is_mathml_text_point(current) && token.tag != GUMBO_TAG_MGLYPH
                                && token.tag != GUMBO_TAG_MALIGNMARK)
                            || (current.ns == Ns::math && current.tag == GUMBO_TAG_ANNOTATION_XML
                                && token.tag == GUMBO_TAG_SVG)
                            || is_html_point(current)));
                const bool again = html_content ? html_token(token) : foreign_token(token);
                if (!again)
                    return;
            }
        }

        // Also called straight from foreign_token, for end tags that close no foreign element.
        // Here as in the handlers, true asks process() to handle the token once more.
        bool html_token(const Token& token)
        {
            switch (mode()) {
            case Mode::body:
                return token.end ? body_end(token) : body_start(token);
            case Mode::table:
                return table_token(token);
            case Mode::table_body:
                return table_body_token(token);
            case Mode::row:
                return row_token(token);
            case Mode::cell:
                return cell_token(token);
            case Mode::caption:
                return caption_token(token);
            case Mode::column_group:
                return column_group_token(token);
            case Mode::select:
                return select_token(token);
            case Mode::select_in_table:
                return select_in_table_token(token);
            case Mode::in_template:
                return template_token(token);
            case Mode::frameset:
            case Mode::after_frameset:
                return frameset_token(token);
            case Mode::after_head:
                return after_head_token(token);
            }
            return false;
        }

        // The element, the marker and the entry in m_template_modes belong together:
        // close_template takes off one of each.
        void start_template(const Token& token)
        {
            push(token);
            add_marker();
            m_frameset_ok = false;
            m_mode = Mode::in_template;
            m_template_modes.push_back(Mode::in_template);
        }

        void close_template()
        {
            const std::int32_t index = m_html_top[GUMBO_TAG_TEMPLATE];
            if (index < 0)
                return;
            // Ends more kinds of element than generate_implied_end_tags does, table parts among
            // them. Whatever else is open inside the template goes with pop_until.
            while (top().ns == Ns::html && top().tag != GUMBO_TAG_RB
                && (has_implied_end(top().tag) || (is_table_part(top().tag) && top().tag != GUMBO_TAG_COL)))
                pop();
            pop_until(index);
            clear_to_marker();
            // Has to happen before reset_mode(), which reads the last entry when it meets an outer
            // template, and would else find the mode of the one just closed.
            if (!m_template_modes.empty())
                m_template_modes.pop_back();
            reset_mode();
        }

        // A template's content, until a start tag shows what it holds.
        bool template_token(const Token& token)
        {
            const GumboTag tag = token.tag;
            if (token.end) {
                if (tag == GUMBO_TAG_TEMPLATE)
                    close_template();
                return false;
            }
            // These tags say nothing about what the template holds, so they are handled without
            // settling the mode.
            if (tag_in<GUMBO_TAG_BASE, GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND, GUMBO_TAG_LINK, GUMBO_TAG_META,
                    GUMBO_TAG_NOFRAMES, GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE, GUMBO_TAG_TEMPLATE, GUMBO_TAG_TITLE>(tag))
                return body_start(token);
            Mode next = Mode::body;
            if (tag_in<GUMBO_TAG_CAPTION, GUMBO_TAG_COLGROUP, GUMBO_TAG_TBODY, GUMBO_TAG_TFOOT, GUMBO_TAG_THEAD>(tag))
                next = Mode::table;
            else if (tag == GUMBO_TAG_COL)
                next = Mode::column_group;
            else if (tag == GUMBO_TAG_TR)
                next = Mode::table_body;
            else if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH)
                next = Mode::row;
            // Replaces the mode remembered for this template. If it starts with a td, row mode is
            // stored, and reset_mode() comes back to row mode after a select or an inner template
            // has closed.
            if (!m_template_modes.empty())
                m_template_modes.back() = next;
            m_mode = next;
            return true;
        }

        bool foreign_token(const Token& token)
        {
            if (!token.end) {
                if (breaks_out_of_foreign(token)) {
                    // Pops at least once, then on to an HTML element or a point where HTML may
                    // stand. With svg and g open, a div start tag closes both, and the next round
                    // opens the div by the rules of HTML.
                    do
                        pop();
                    while (m_stack.size() > 2 && !is_mathml_text_point(top()) && !is_html_point(top())
                        && top().ns != Ns::html);
                    return true;
                }
                // A foreign child takes the namespace of its parent. The slash in a self-closing
                // tag counts for foreign elements, while an HTML element stays open in spite of
                // it.
                push(token, top().ns);
                if (token.self_closing)
                    pop();
                return false;
            }
            // An end tag closes the nearest foreign element of its name above the last HTML element, if any.
            const auto it = m_foreign_top.find(lower_hash(token.source_name));
            // Walks the chain of elements with the same hash, topmost first, and stops at the
            // nearest HTML element, which an end tag must not reach past here. The names are
            // compared because different ones can share a hash.
            for (std::int32_t i = it == m_foreign_top.end() ? -1 : it->second; i > top().html_below;
                 i = m_stack[static_cast<std::size_t>(i)].same_below)
                if (ascii_iequal(m_stack[static_cast<std::size_t>(i)].name, token.source_name)) {
                    pop_until(i);
                    return false;
                }
            return html_token(token);
        }

        // Tells a select start tag which of the two select modes to take.
        bool in_table_mode() const
        {
            const Mode m = mode();
            return m == Mode::table || m == Mode::table_body || m == Mode::row || m == Mode::cell || m == Mode::caption;
        }

        bool body_start(const Token& token)
        {
            const GumboTag tag = token.tag;
            if (is_block_start(tag)) {
                // The paragraph closes before the push, so the new block opens beside it and not
                // in it; a row of p elements without end tags does not grow deeper.
                close_p();
                push(token);
                return false;
            }
            if (is_heading(tag)) {
                close_p();
                // A heading directly inside a heading closes that one, whatever its level. With
                // any other element in between, both stay open.
                if (top().ns == Ns::html && is_heading(top().tag))
                    pop();
                push(token);
                return false;
            }
            // Content of this kind rules out a frameset later on. Blocks and headings have
            // returned already, so they leave the flag as it was.
            if (tag_in<GUMBO_TAG_PRE, GUMBO_TAG_LISTING, GUMBO_TAG_LI, GUMBO_TAG_DD, GUMBO_TAG_DT, GUMBO_TAG_BUTTON,
                    GUMBO_TAG_APPLET, GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT, GUMBO_TAG_TABLE, GUMBO_TAG_AREA,
                    GUMBO_TAG_BR, GUMBO_TAG_EMBED, GUMBO_TAG_IMG, GUMBO_TAG_IMAGE, GUMBO_TAG_KEYGEN, GUMBO_TAG_WBR,
                    GUMBO_TAG_HR, GUMBO_TAG_ISINDEX, GUMBO_TAG_TEXTAREA, GUMBO_TAG_XMP, GUMBO_TAG_IFRAME,
                    GUMBO_TAG_SELECT>(tag)
                || (tag == GUMBO_TAG_INPUT && !is_hidden_input(token)) || (tag == GUMBO_TAG_BODY && !template_open()))
                m_frameset_ok = false;
            if (tag == GUMBO_TAG_TEMPLATE) {
                start_template(token);
                return false;
            }
            if (tag == GUMBO_TAG_FRAMESET) {
                // A frameset replaces a body that holds nothing yet, and then the parser takes only frames.
                if (m_frameset_ok) {
                    // Index 2 is the first element above the body, so all of the body's content
                    // goes. The frameset then lies on top of the body, which stays on the stack
                    // here.
                    pop_until(2);
                    clear_to_marker();
                    push(token);
                    m_mode = Mode::frameset;
                }
                return false;
            }
            if (tag_in<GUMBO_TAG_AREA, GUMBO_TAG_BR, GUMBO_TAG_EMBED, GUMBO_TAG_IMG, GUMBO_TAG_IMAGE, GUMBO_TAG_KEYGEN,
                    GUMBO_TAG_WBR, GUMBO_TAG_INPUT>(tag)) {
                // These elements show something in the line, so formatting elements due again are
                // opened for them as for text. They hold nothing and are not pushed. Other empty
                // elements such as meta and link are passed over below without this.
                reconstruct();
                return false;
            }
            // Table parts have no meaning in body mode, and a second html, head or body tag opens
            // nothing, so the stack stays as it is.
            if (is_void(tag) || is_table_part(tag) || tag == GUMBO_TAG_FRAME || tag == GUMBO_TAG_HEAD
                || tag == GUMBO_TAG_HTML || tag == GUMBO_TAG_BODY || tag == GUMBO_TAG_FRAMESET)
                return false;
            if (is_formatting(tag) && tag != GUMBO_TAG_A && tag != GUMBO_TAG_NOBR) {
                reconstruct();
                push_formatting(token);
                return false;
            }
            switch (tag) {
            case GUMBO_TAG_NOFRAMES:
            case GUMBO_TAG_STYLE:
            case GUMBO_TAG_IFRAME:
            case GUMBO_TAG_NOEMBED:
                raw_text(token, RawText::rawtext);
                return false;
            case GUMBO_TAG_SCRIPT:
                raw_text(token, RawText::script);
                return false;
            case GUMBO_TAG_TITLE:
            case GUMBO_TAG_TEXTAREA:
                raw_text(token, RawText::rcdata);
                return false;
            case GUMBO_TAG_XMP:
                close_p();
                reconstruct();
                raw_text(token, RawText::rawtext);
                return false;
            case GUMBO_TAG_PRE:
            case GUMBO_TAG_LISTING:
                close_p();
                push(token);
                return false;
            case GUMBO_TAG_FORM:
                // Outside templates one form is open at a time, and a second start tag is ignored.
                // The serial remembered here lets the end tag find this very element later.
                if (m_form_set && !template_open())
                    return false;
                close_p();
                push(token);
                if (!template_open()) {
                    m_form_set = true;
                    m_form_serial = top().serial;
                }
                return false;
            case GUMBO_TAG_LI:
            case GUMBO_TAG_DD:
            case GUMBO_TAG_DT: {
                // An open item of the same kind closes, unless a block other than address, div or p is in between.
                std::int32_t item = tag == GUMBO_TAG_LI ? m_html_top[GUMBO_TAG_LI]
                                                        : std::max(m_html_top[GUMBO_TAG_DD], m_html_top[GUMBO_TAG_DT]);
                // An item stops this search itself, so the two indexes are equal when no other
                // block lies above it. In a ul with an li that holds another ul, the inner ul lies
                // higher, and a new li leaves the outer one open.
                if (item >= 0 && top().list_stop_below == item)
                    close(m_stack[static_cast<std::size_t>(item)].tag);
                close_p();
                push(token);
                return false;
            }
            case GUMBO_TAG_PLAINTEXT:
                close_p();
                push(token);
                // Text after the tag may open formatting elements inside the plaintext element,
                // which adds to the depth. It is counted here, because the loop in run() ends
                // right after.
                if (const Text text = m_tokens.rest(); text != Text::none)
                    process_text(text);
                m_done = true;
                return false;
            case GUMBO_TAG_BUTTON:
                if (in_scope(GUMBO_TAG_BUTTON, default_scope))
                    close(GUMBO_TAG_BUTTON);
                reconstruct();
                push(token);
                return false;
            case GUMBO_TAG_A:
                if (last_formatting(GUMBO_TAG_A) >= 0) {
                    adoption_agency(GUMBO_TAG_A);
                    if (const std::int32_t entry = last_formatting(GUMBO_TAG_A); entry >= 0) {
                        // Read before unlist(), which removes the serial from m_open_listed;
                        // afterwards the element could no longer be found. If it is still open it
                        // is taken out of the stack, and what is open inside it stays.
                        const std::int32_t index = open_index(m_formatting[static_cast<std::size_t>(entry)].serial);
                        unlist(static_cast<std::size_t>(entry));
                        if (index >= 0)
                            erase(index);
                    }
                }
                reconstruct();
                push_formatting(token);
                return false;
            case GUMBO_TAG_NOBR:
                reconstruct();
                if (in_scope(GUMBO_TAG_NOBR, default_scope)) {
                    adoption_agency(GUMBO_TAG_NOBR);
                    // Needed a second time, since closing the earlier nobr may have closed other
                    // formatting elements that were open inside it.
                    reconstruct();
                }
                push_formatting(token);
                return false;
            case GUMBO_TAG_APPLET:
            case GUMBO_TAG_MARQUEE:
            case GUMBO_TAG_OBJECT:
                reconstruct();
                push(token);
                // The marker comes after the element, so formatting from outside is opened again
                // around it but not in its content.
                add_marker();
                return false;
            case GUMBO_TAG_TABLE:
                if (!m_quirks)
                    close_p();
                push(token);
                m_mode = Mode::table;
                return false;
            case GUMBO_TAG_HR:
                close_p();
                return false;
            case GUMBO_TAG_ISINDEX:
                if (!m_form_set || template_open())
                    close_p();
                return false;
            case GUMBO_TAG_SELECT: {
                reconstruct();
                // Read before the mode is changed below, as it asks about the mode the select was
                // found in.
                const bool in_table = in_table_mode();
                push(token);
                m_mode = in_table ? Mode::select_in_table : Mode::select;
                return false;
            }
            case GUMBO_TAG_OPTION:
            case GUMBO_TAG_OPTGROUP:
                if (top_is(GUMBO_TAG_OPTION))
                    pop();
                reconstruct();
                push(token);
                return false;
            case GUMBO_TAG_RB:
            case GUMBO_TAG_RTC:
            case GUMBO_TAG_RP:
            case GUMBO_TAG_RT:
                // rp and rt may stand in an open rtc, so that one is spared. rb and rtc close it
                // along with the rest.
                if (in_scope(GUMBO_TAG_RUBY, default_scope))
                    generate_implied_end_tags(
                        tag == GUMBO_TAG_RP || tag == GUMBO_TAG_RT ? GUMBO_TAG_RTC : GUMBO_TAG_LAST);
                push(token);
                return false;
            case GUMBO_TAG_MATH:
            case GUMBO_TAG_SVG:
                reconstruct();
                push(token, tag == GUMBO_TAG_MATH ? Ns::math : Ns::svg);
                if (token.self_closing)
                    pop();
                return false;
            default:
                // Everything without a rule of its own opens as an ordinary element, custom names
                // included, and stays open until its end tag or that of something around it.
                reconstruct();
                push(token);
                return false;
            }
        }

        bool body_end(const Token& token)
        {
            const GumboTag tag = token.tag;
            if (is_block_end(tag)) {
                if (in_scope(tag, default_scope))
                    close(tag);
                return false;
            }
            if (is_heading(tag)) {
                // An end tag of any level closes the nearest heading of any level: one for h2
                // closes an open h1. The greatest index in m_html_top is the nearest.
                std::int32_t heading = -1;
                for (std::size_t h = GUMBO_TAG_H1; h <= GUMBO_TAG_H6; ++h)
                    heading = std::max(heading, m_html_top[h]);
                if (index_in_scope(heading)) {
                    generate_implied_end_tags();
                    while (m_stack.size() > 2 && !(top().ns == Ns::html && is_heading(top().tag)))
                        pop();
                    pop();
                }
                return false;
            }
            if (is_formatting(tag)) {
                adoption_agency(tag);
                return false;
            }
            switch (tag) {
            case GUMBO_TAG_BODY:
            case GUMBO_TAG_HTML:
                return false;
            case GUMBO_TAG_TEMPLATE:
                close_template();
                return false;
            case GUMBO_TAG_BR:
                reconstruct();
                return false;
            case GUMBO_TAG_FORM: {
                // Inside a template the remembered form has no part in it, and the form is closed
                // only if it is the current node once the implied ends are done.
                if (template_open()) {
                    if (in_scope(GUMBO_TAG_FORM, default_scope)) {
                        generate_implied_end_tags();
                        if (top_is(GUMBO_TAG_FORM))
                            pop();
                    }
                    return false;
                }
                const bool was_set = m_form_set;
                m_form_set = false;
                if (!was_set)
                    return false;
                std::int32_t index = top_index();
                // Sought by serial, since another form may be open. The search fails when the form
                // was closed with something around it, or was only noted in a table and never
                // pushed; the flag has been cleared even so.
                while (index >= 2 && m_stack[static_cast<std::size_t>(index)].serial != m_form_serial)
                    --index;
                if (index < 2 || !index_in_scope(index))
                    return false;
                generate_implied_end_tags();
                // Takes out only the form. A div opened in it and not closed stays open and comes
                // to lie in the form's parent. The index still holds, as implied ends stop at a
                // form.
                erase(index);
                return false;
            }
            case GUMBO_TAG_P:
                if (in_scope(GUMBO_TAG_P, button_scope))
                    close(GUMBO_TAG_P);
                return false;
            case GUMBO_TAG_LI:
                if (in_scope(GUMBO_TAG_LI, list_scope))
                    close(GUMBO_TAG_LI);
                return false;
            case GUMBO_TAG_DD:
            case GUMBO_TAG_DT:
                if (in_scope(tag, default_scope))
                    close(tag);
                return false;
            case GUMBO_TAG_APPLET:
            case GUMBO_TAG_MARQUEE:
            case GUMBO_TAG_OBJECT:
                if (in_scope(tag, table_scope)) {
                    close(tag);
                    clear_to_marker();
                }
                return false;
            default: {
                // Any other end tag closes the nearest element of its name, unless a special element comes first.
                const std::int32_t index = m_html_top[tag];
                // With a span and a div in it, the div is special and lies above the span, so an
                // end tag for span closes nothing. Equal indexes pass, for the case that the
                // element sought is itself special.
                if (index >= 0 && top().special_below <= index) {
                    generate_implied_end_tags(tag);
                    pop_until(index);
                }
                return false;
            }
            }
        }

        // False when no table is in scope, as in a template that began with a table part. For a
        // table start tag inside a table the answer is passed on: true means the old one has
        // closed and the new one is to be opened.
        bool close_table()
        {
            if (!in_scope(GUMBO_TAG_TABLE, table_scope))
                return false;
            pop_until_html(GUMBO_TAG_TABLE);
            reset_mode();
            return true;
        }

        bool table_token(const Token& token)
        {
            const GumboTag tag = token.tag;
            if (token.end) {
                if (tag == GUMBO_TAG_TABLE) {
                    close_table();
                    return false;
                }
                if (tag == GUMBO_TAG_TEMPLATE) {
                    close_template();
                    return false;
                }
                if (tag == GUMBO_TAG_BODY || tag == GUMBO_TAG_HTML || is_table_part(tag))
                    return false;
                // Other end tags follow the rules of the body while the mode stays that of the
                // table.
                return body_end(token);
            }
            switch (tag) {
            case GUMBO_TAG_CAPTION:
                clear_to({ GUMBO_TAG_TABLE, GUMBO_TAG_TEMPLATE, GUMBO_TAG_HTML });
                // The marker stands ahead of the caption, and is removed with it by caption_token.
                add_marker();
                push(token);
                m_mode = Mode::caption;
                return false;
            case GUMBO_TAG_COLGROUP:
                clear_to({ GUMBO_TAG_TABLE, GUMBO_TAG_TEMPLATE, GUMBO_TAG_HTML });
                push(token);
                m_mode = Mode::column_group;
                return false;
            case GUMBO_TAG_COL:
                clear_to({ GUMBO_TAG_TABLE, GUMBO_TAG_TEMPLATE, GUMBO_TAG_HTML });
                // A col tag without a group adds one. The col itself holds nothing and isn't
                // pushed, so the token needs no second round.
                push_raw(make(GUMBO_TAG_COLGROUP));
                m_mode = Mode::column_group;
                return false;
            case GUMBO_TAG_TBODY:
            case GUMBO_TAG_TFOOT:
            case GUMBO_TAG_THEAD:
                clear_to({ GUMBO_TAG_TABLE, GUMBO_TAG_TEMPLATE, GUMBO_TAG_HTML });
                push(token);
                m_mode = Mode::table_body;
                return false;
            case GUMBO_TAG_TD:
            case GUMBO_TAG_TH:
            case GUMBO_TAG_TR:
                clear_to({ GUMBO_TAG_TABLE, GUMBO_TAG_TEMPLATE, GUMBO_TAG_HTML });
                // A row or cell without a section gets a tbody first. True sends the tag round
                // again, now in table body mode, which adds the tr when the tag was a cell.
                push_raw(make(GUMBO_TAG_TBODY));
                m_mode = Mode::table_body;
                return true;
            case GUMBO_TAG_TABLE:
                return close_table();
            case GUMBO_TAG_STYLE:
                raw_text(token, RawText::rawtext);
                return false;
            case GUMBO_TAG_SCRIPT:
                raw_text(token, RawText::script);
                return false;
            case GUMBO_TAG_TEMPLATE:
                start_template(token);
                return false;
            case GUMBO_TAG_INPUT:
                return is_hidden_input(token) ? false : body_start(token);
            case GUMBO_TAG_FORM:
                // Opened and closed at once, but the parser remembers it was opened.
                if (!m_form_set && !template_open()) {
                    m_form_set = true;
                    // Uses up a serial without pushing an element, so a later end tag for the form
                    // finds nothing to close and only clears the flag.
                    m_form_serial = m_serial++;
                }
                return false;
            default:
                // Content out of place in a table is pushed on top of it and counted there. The
                // mode does not change, so the next table tag drops it through clear_to.
                return body_start(token);
            }
        }

        bool any_table_section_in_scope() const
        {
            return in_scope(GUMBO_TAG_TBODY, table_scope) || in_scope(GUMBO_TAG_THEAD, table_scope)
                || in_scope(GUMBO_TAG_TFOOT, table_scope);
        }

        bool table_body_token(const Token& token)
        {
            const GumboTag tag = token.tag;
            const auto clear = [&] {
                clear_to({ GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT, GUMBO_TAG_TEMPLATE, GUMBO_TAG_HTML });
            };
            if (!token.end && tag == GUMBO_TAG_TR) {
                clear();
                push(token);
                m_mode = Mode::row;
                return false;
            }
            if (!token.end && (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH)) {
                clear();
                push_raw(make(GUMBO_TAG_TR));
                m_mode = Mode::row;
                return true;
            }
            if (token.end && (tag == GUMBO_TAG_TBODY || tag == GUMBO_TAG_TFOOT || tag == GUMBO_TAG_THEAD)) {
                if (in_scope(tag, table_scope)) {
                    clear();
                    pop();
                    m_mode = Mode::table;
                }
                return false;
            }
            if ((!token.end
                    && tag_in<GUMBO_TAG_CAPTION, GUMBO_TAG_COL, GUMBO_TAG_COLGROUP, GUMBO_TAG_TBODY, GUMBO_TAG_TFOOT,
                        GUMBO_TAG_THEAD>(tag))
                || (token.end && tag == GUMBO_TAG_TABLE)) {
                // Without a section in this table, as in a template that began with a tr, there is
                // nothing to close and the tag is dropped. Otherwise the section closes and the
                // tag is handled again by the rules of the table.
                if (!any_table_section_in_scope())
                    return false;
                clear();
                pop();
                m_mode = Mode::table;
                return true;
            }
            if (token.end
                && tag_in<GUMBO_TAG_BODY, GUMBO_TAG_CAPTION, GUMBO_TAG_COL, GUMBO_TAG_TR, GUMBO_TAG_COLGROUP,
                    GUMBO_TAG_HTML, GUMBO_TAG_TD, GUMBO_TAG_TH>(tag))
                return false;
            return table_token(token);
        }

        bool row_token(const Token& token)
        {
            const GumboTag tag = token.tag;
            if (!token.end && (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH)) {
                clear_to({ GUMBO_TAG_TR, GUMBO_TAG_TEMPLATE, GUMBO_TAG_HTML });
                push(token);
                add_marker();
                m_mode = Mode::cell;
                return false;
            }
            const bool section_end
                = token.end && (tag == GUMBO_TAG_TBODY || tag == GUMBO_TAG_TFOOT || tag == GUMBO_TAG_THEAD);
            if ((!token.end
                    && tag_in<GUMBO_TAG_CAPTION, GUMBO_TAG_COL, GUMBO_TAG_COLGROUP, GUMBO_TAG_TBODY, GUMBO_TAG_TFOOT,
                        GUMBO_TAG_THEAD, GUMBO_TAG_TR>(tag))
                || (token.end && (tag == GUMBO_TAG_TR || tag == GUMBO_TAG_TABLE)) || section_end) {
                // A section's end tag needs that section open in this table as well as the row;
                // otherwise the row stays open.
                if (!in_scope(GUMBO_TAG_TR, table_scope) || (section_end && !in_scope(tag, table_scope)))
                    return false;
                clear_to({ GUMBO_TAG_TR, GUMBO_TAG_TEMPLATE, GUMBO_TAG_HTML });
                pop();
                m_mode = Mode::table_body;
                // The end tag of the row is done with this. Any other goes round again: the end
                // tag of the table closes the tr here, the tbody in the next round and the table
                // in the third.
                return !(token.end && tag == GUMBO_TAG_TR);
            }
            if (token.end
                && tag_in<GUMBO_TAG_BODY, GUMBO_TAG_CAPTION, GUMBO_TAG_COL, GUMBO_TAG_COLGROUP, GUMBO_TAG_HTML,
                    GUMBO_TAG_TD, GUMBO_TAG_TH>(tag))
                return false;
            return table_token(token);
        }

        // The caller has made sure that such a cell is in table scope. Formatting elements opened
        // in the cell are forgotten together with its marker, so they are not opened again in the
        // next one.
        void close_cell(GumboTag cell)
        {
            generate_implied_end_tags();
            pop_until_html(cell);
            clear_to_marker();
            m_mode = Mode::row;
        }

        bool cell_token(const Token& token)
        {
            const GumboTag tag = token.tag;
            if (token.end && (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH)) {
                if (in_scope(tag, table_scope))
                    close_cell(tag);
                return false;
            }
            const bool closes_cell = (!token.end && is_table_part(tag))
                || (token.end
                    && tag_in<GUMBO_TAG_TABLE, GUMBO_TAG_TBODY, GUMBO_TAG_TFOOT, GUMBO_TAG_THEAD, GUMBO_TAG_TR>(tag));
            if (closes_cell) {
                // An end tag counts only if the element it names is open in this table. For a
                // start tag it is enough that a cell is.
                const bool open = token.end
                    ? in_scope(tag, table_scope)
                    : in_scope(GUMBO_TAG_TD, table_scope) || in_scope(GUMBO_TAG_TH, table_scope);
                if (!open)
                    return false;
                // Closes the cell and has the tag handled again in row mode, which may close the
                // row for the same tag in turn.
                close_cell(in_scope(GUMBO_TAG_TD, table_scope) ? GUMBO_TAG_TD : GUMBO_TAG_TH);
                return true;
            }
            if (token.end
                && tag_in<GUMBO_TAG_BODY, GUMBO_TAG_CAPTION, GUMBO_TAG_COL, GUMBO_TAG_COLGROUP, GUMBO_TAG_HTML>(tag))
                return false;
            return token.end ? body_end(token) : body_start(token);
        }

        bool caption_token(const Token& token)
        {
            const GumboTag tag = token.tag;
            if ((!token.end && is_table_part(tag))
                || (token.end && (tag == GUMBO_TAG_CAPTION || tag == GUMBO_TAG_TABLE))) {
                if (!in_scope(GUMBO_TAG_CAPTION, table_scope))
                    return false;
                generate_implied_end_tags();
                pop_until_html(GUMBO_TAG_CAPTION);
                clear_to_marker();
                m_mode = Mode::table;
                // Other tags than the caption's own end tag go round again, now as tags in the
                // table.
                return !(token.end && tag == GUMBO_TAG_CAPTION);
            }
            if (token.end
                && tag_in<GUMBO_TAG_BODY, GUMBO_TAG_COL, GUMBO_TAG_COLGROUP, GUMBO_TAG_HTML, GUMBO_TAG_TBODY,
                    GUMBO_TAG_TD, GUMBO_TAG_TFOOT, GUMBO_TAG_TH, GUMBO_TAG_THEAD, GUMBO_TAG_TR>(tag))
                return false;
            return token.end ? body_end(token) : body_start(token);
        }

        bool column_group_token(const Token& token)
        {
            if (token.tag == GUMBO_TAG_COL || (!token.end && token.tag == GUMBO_TAG_HTML))
                return false;
            if (token.tag == GUMBO_TAG_TEMPLATE) {
                if (token.end)
                    close_template();
                else
                    start_template(token);
                return false;
            }
            // Happens in a template that began with a col tag: the mode is set without a group on
            // the stack, and the tag is dropped.
            if (!top_is(GUMBO_TAG_COLGROUP))
                return false;
            pop();
            m_mode = Mode::table;
            return !(token.end && token.tag == GUMBO_TAG_COLGROUP);
        }

        void close_select()
        {
            pop_until_html(GUMBO_TAG_SELECT);
            reset_mode();
        }

        // Everything but option and optgroup stops this search. The select stops it too, so the
        // indexes are equal when nothing else lies above it.
        bool select_in_scope() const
        {
            const std::int32_t index = m_html_top[GUMBO_TAG_SELECT];
            return index >= 0 && top().select_stop_below <= index;
        }

        // Most tags mean nothing inside a select and are dropped, so its content adds little
        // depth. An input, keygen or textarea start tag closes the select and is then handled
        // again outside it.
        bool select_token(const Token& token)
        {
            const GumboTag tag = token.tag;
            if (!token.end) {
                switch (tag) {
                case GUMBO_TAG_OPTION:
                    if (top_is(GUMBO_TAG_OPTION))
                        pop();
                    push(token);
                    return false;
                case GUMBO_TAG_OPTGROUP:
                    if (top_is(GUMBO_TAG_OPTION))
                        pop();
                    if (top_is(GUMBO_TAG_OPTGROUP))
                        pop();
                    push(token);
                    return false;
                case GUMBO_TAG_SELECT:
                    if (select_in_scope())
                        close_select();
                    return false;
                case GUMBO_TAG_INPUT:
                case GUMBO_TAG_KEYGEN:
                case GUMBO_TAG_TEXTAREA:
                    if (!select_in_scope())
                        return false;
                    close_select();
                    return true;
                case GUMBO_TAG_SCRIPT:
                    raw_text(token, RawText::script);
                    return false;
                case GUMBO_TAG_TEMPLATE:
                    start_template(token);
                    return false;
                default:
                    return false;
                }
            }
            switch (tag) {
            case GUMBO_TAG_TEMPLATE:
                close_template();
                return false;
            case GUMBO_TAG_OPTGROUP:
                // An option directly inside an optgroup is closed along with it. An option under
                // any other parent stays, and then the current node is no optgroup and nothing
                // closes.
                if (top_is(GUMBO_TAG_OPTION) && is_html(top_index() - 1, GUMBO_TAG_OPTGROUP))
                    pop();
                if (top_is(GUMBO_TAG_OPTGROUP))
                    pop();
                return false;
            case GUMBO_TAG_OPTION:
                if (top_is(GUMBO_TAG_OPTION))
                    pop();
                return false;
            case GUMBO_TAG_SELECT:
                if (select_in_scope())
                    close_select();
                return false;
            default:
                return false;
            }
        }

        bool select_in_table_token(const Token& token)
        {
            const GumboTag tag = token.tag;
            // A tag that belongs to the table closes the select and goes round again in the mode
            // found by reset_mode(). An end tag does so only if its element is open in the table
            // around the select.
            if (tag_in<GUMBO_TAG_CAPTION, GUMBO_TAG_TABLE, GUMBO_TAG_TBODY, GUMBO_TAG_TFOOT, GUMBO_TAG_THEAD,
                    GUMBO_TAG_TR, GUMBO_TAG_TD, GUMBO_TAG_TH>(tag)) {
                if (token.end && !in_scope(tag, table_scope))
                    return false;
                close_select();
                return true;
            }
            return select_token(token);
        }

        // Real pages cost this under one stack operation for every thirty bytes; a page that makes the parser open
        // the same formatting elements again and again (1,000 unclosed <b id=...>, then <p>x</p> over and over)
        // costs hundreds for each byte, and the parser itself far more: such a page counts as nested too deeply.
        static constexpr std::size_t WORK_PER_BYTE = 4;
        // Keeps short pages clear of the budget: with 1,000 bytes it is 4 * 1,000 + 1,048,576 =
        // 1,052,576 stack operations, nearly all of it from this constant.
        static constexpr std::size_t WORK_ALLOWANCE = 1 << 20;

        Tokenizer m_tokens;
        std::size_t m_limit;
        std::size_t m_budget;
        std::size_t m_work = 0; // elements pushed and popped
        std::vector<Element> m_stack;
        // For each tag the index of the topmost open HTML element, or -1. The ones below it are
        // reached through same_below.
        std::array<std::int32_t, GUMBO_TAG_LAST + 1> m_html_top {};
        std::unordered_map<std::uint64_t, std::int32_t> m_foreign_top;
        // In the order they were opened, oldest first, with markers among them. Entries may belong
        // to elements that are closed by now.
        std::vector<Formatting> m_formatting;
        // Holds just the listed elements that are on the stack at the moment; push_raw and pop_raw
        // keep it in step.
        std::unordered_map<std::uint32_t, std::int32_t> m_open_listed; // serial -> stack index
        std::size_t m_weight = 0;
        std::size_t m_deepest = 0;
        std::uint32_t m_serial = 1; // 0 for the html and body elements, which are always open
        // Whether the parser still remembers a form, which is not the same as one being open: it
        // stays true when the form was closed by something around it, until an end tag for a form
        // clears it.
        bool m_form_set = false;
        bool m_frameset_ok = true; // a <frameset> may still replace the body
        // A page without a doctype, or with one for another language, is read in quirks mode, where a table does
        // not close a paragraph. Doctypes that name HTML may still mean quirks mode by their public identifier; they
        // are taken for standards mode, where the table closes the paragraph: that counts one element fewer there,
        // but never lets a later end tag close what the parser keeps open.
        bool m_quirks = false;
        // Has a meaning only while m_form_set is true; it is not cleared together with it.
        std::uint32_t m_form_serial = 0;
        Phase m_phase = Phase::head;
        Mode m_mode = Mode::body;
        std::vector<Mode> m_template_modes; // one for each open template: how its content is read now
        // Set when an element has taken the rest of the page as its text, so there are no more
        // tags to read.
        bool m_done = false;
    };

} // namespace

// A result up to `limit` is the full measure of the page; a greater one means the page nests
// deeper, or costs more steps than the budget allows. The text is only viewed, and must stay in
// place until this returns.
std::size_t estimated_nesting(std::string_view html, std::size_t limit)
{
    return Model(html, limit).run();
}

} // namespace kestrune::html_render
