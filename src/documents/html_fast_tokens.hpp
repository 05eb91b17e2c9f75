#pragma once

// The tokenizer of the fast HTML builder: it reads the page's bytes and hands each token to the builder as it
// ends, the builder being a template parameter so that the calls cost nothing. It takes only the markup the
// builder reproduces exactly (well-formed tags and attributes, comments, the common doctypes, the common
// character references) and gives up on anything else, so that the full parser builds the tree instead.
//
// The sink's handlers, each returning false to give up:
//   source_text(begin, end)  bytes [begin, end) of the page as they are: a run holding neither "<" nor "&", or a
//                            lone "<" or "&" that is text
//   decoded_text(text)       the text of a character reference
//   comment()                a comment or processing instruction
//   doctype()                a doctype that leaves the page in standards mode
//   start_tag(tag)           a start tag; the sink calls raw_text() or svg_content() when the element's content
//                            is not markup
//   end_tag(tag)             an end tag

#include "core/utf8.hpp"

#include <gumbo.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::html_fast_detail {

// A carriage return reads as a line feed (and a CR LF pair as one line feed) before markup is parsed.
inline bool is_space(char c)
{
    return c == ' ' || c == '\n' || c == '\t' || c == '\f' || c == '\r';
}

inline bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Bytes the full parser treats specially (NULs and other controls are reported or replaced, a byte order mark is
// dropped), or that are not UTF-8 at all.
bool has_unusual_bytes(std::string_view html);

// Decodes the reference at the start of `at` (which begins with "&") onto `out`; `used` is how many bytes it
// took. False when it is not one this builder takes.
bool decode_reference(std::string_view at, std::string& out, std::size_t& used, bool in_attribute);

struct Tag {
    GumboTag tag = GUMBO_TAG_UNKNOWN;
    std::string_view name; // as written, for elements the parser does not know
    bool self_closing = false;
    // The one attribute the renderer reads of this element (alt of img, start of ol), decoded.
    bool has_value = false;
    bool value_in_source = false;
    std::string_view value; // in the page, or in the tokenizer until its next token
};

template <class Sink> class Tokenizer {
public:
    Tokenizer(std::string_view html, Sink& sink)
        : m_s(html)
        , m_sink(sink)
    {
    }

    bool run()
    {
        const std::size_t n = m_s.size();
        while (m_pos < n) {
            const char c = m_s[m_pos];
            if (c == '<') {
                if (!markup())
                    return false;
                continue;
            }
            if (c == '&') {
                if (!reference_in_text())
                    return false;
                continue;
            }
            std::size_t end = m_pos;
            while (end < n && m_s[end] != '<' && m_s[end] != '&')
                ++end;
            if (!m_sink.source_text(m_pos, end))
                return false;
            m_pos = end;
        }
        return true;
    }

    // Skips the raw text of a script, style or title up to its end tag, which closes the element.
    bool raw_text(GumboTag tag, std::string_view name)
    {
        std::size_t i = m_pos;
        for (;;) {
            const std::size_t close = m_s.find("</", i);
            if (close == std::string_view::npos)
                return false;
            const std::size_t after = close + 2 + name.size();
            if (after < m_s.size() && ascii_iequal(m_s.substr(close + 2, name.size()), name)
                && (is_space(m_s[after]) || m_s[after] == '>' || m_s[after] == '/')) {
                // Escapes inside scripts ("<!--" and nested script tags) change where a script ends.
                if (tag == GUMBO_TAG_SCRIPT && m_s.substr(m_pos, close - m_pos).find("<!--") != std::string_view::npos)
                    return false;
                m_pos = after;
                skip_spaces();
                if (m_pos >= m_s.size() || m_s[m_pos] != '>')
                    return false;
                ++m_pos;
                return true;
            }
            i = close + 2;
        }
    }

    // Skips the content of an svg element, which the text never shows, up to its end tag. Only plain drawings
    // are taken: the elements below, text in titles and descriptions, comments and CDATA sections. Anything
    // that would end the drawing early or bring HTML into it gives up.
    bool svg_content()
    {
        static constexpr std::array<std::string_view, 24> DRAWING {
            "svg",
            "g",
            "path",
            "circle",
            "rect",
            "line",
            "polyline",
            "polygon",
            "ellipse",
            "defs",
            "use",
            "symbol",
            "lineargradient",
            "radialgradient",
            "stop",
            "clippath",
            "mask",
            "pattern",
            "text",
            "tspan",
            "title",
            "desc",
            "filter",
            "fegaussianblur",
        };
        std::vector<std::string_view> open { "svg" };
        while (!open.empty()) {
            const std::size_t lt = m_s.find('<', m_pos);
            if (lt == std::string_view::npos)
                return false;
            m_pos = lt;
            const std::string_view rest = m_s.substr(m_pos);
            if (rest.starts_with("<!--")) {
                const std::string_view body = rest.substr(4);
                const std::size_t end = body.find("-->");
                if (body.starts_with(">") || body.starts_with("->") || end == std::string_view::npos
                    || body.substr(0, end).find("--!>") != std::string_view::npos)
                    return false;
                m_pos += 4 + end + 3;
                continue;
            }
            if (rest.starts_with("<![CDATA[")) {
                const std::size_t end = rest.find("]]>");
                if (end == std::string_view::npos)
                    return false;
                m_pos += end + 3;
                continue;
            }
            if (rest.size() < 2)
                return false;
            if (rest[1] == '/') {
                m_pos += 2;
                Tag t;
                if (m_pos >= m_s.size() || !is_alpha(m_s[m_pos]) || !tag_name(t))
                    return false;
                skip_spaces();
                if (m_pos >= m_s.size() || m_s[m_pos] != '>' || !ascii_iequal(t.name, open.back()))
                    return false;
                ++m_pos;
                open.pop_back();
                continue;
            }
            if (!is_alpha(rest[1]))
                return false;
            ++m_pos;
            Tag t;
            if (!read_start_tag(t))
                return false;
            bool known = false;
            for (const std::string_view name : DRAWING)
                known = known || ascii_iequal(t.name, name);
            if (!known)
                return false;
            if (t.self_closing)
                continue;
            if (ascii_iequal(t.name, "title") || ascii_iequal(t.name, "desc")) {
                // Their text is read as HTML; plain text reads the same either way.
                const std::size_t end = m_s.find('<', m_pos);
                if (end == std::string_view::npos || m_s.substr(m_pos, end - m_pos).find('&') != std::string_view::npos
                    || !m_s.substr(end).starts_with("</"))
                    return false;
                m_pos = end;
            }
            open.push_back(t.name);
        }
        return true;
    }

private:
    bool markup()
    {
        const std::string_view rest = m_s.substr(m_pos);
        if (rest.size() < 2)
            return false;
        const char next = rest[1];
        if (is_alpha(next))
            return start_tag_token();
        if (next == '/')
            return end_tag_token();
        if (next == '!') {
            if (rest.starts_with("<!--"))
                return comment_token();
            return doctype_token();
        }
        if (next == '?') {
            // A processing instruction (an XML declaration, mostly) is a comment that ends at the first ">".
            const std::size_t end = m_s.find('>', m_pos + 2);
            if (end == std::string_view::npos)
                return false;
            m_pos = end + 1;
            return m_sink.comment();
        }
        if (is_space(next) || is_digit(next)) {
            // A lone "<" is text.
            const std::size_t at = m_pos++;
            return m_sink.source_text(at, at + 1);
        }
        return false;
    }

    bool comment_token()
    {
        const std::size_t body = m_pos + 4;
        const std::string_view rest = m_s.substr(body);
        if (rest.starts_with(">") || rest.starts_with("->"))
            return false;
        const std::size_t end = rest.find("-->");
        if (end == std::string_view::npos)
            return false;
        const std::string_view text = rest.substr(0, end);
        if (text.find("--!>") != std::string_view::npos || text.ends_with("<!-"))
            return false;
        m_pos = body + end + 3;
        return m_sink.comment();
    }

    bool doctype_token()
    {
        std::size_t i = m_pos + 2;
        if (!ascii_iequal(m_s.substr(i, 7), "doctype"))
            return false;
        i += 7;
        if (i >= m_s.size() || !is_space(m_s[i]))
            return false;
        while (i < m_s.size() && is_space(m_s[i]))
            ++i;
        if (!ascii_iequal(m_s.substr(i, 4), "html"))
            return false;
        i += 4;
        const std::size_t name_end = i;
        while (i < m_s.size() && is_space(m_s[i]))
            ++i;
        if (i > name_end && ascii_iequal(m_s.substr(i, 6), "public")) {
            // The common published doctypes that leave the page in standards mode. (HTML 4.01 Transitional and
            // Frameset without a system identifier are not taken: parsers disagree on those.)
            std::string_view public_id;
            std::string_view system_id;
            bool has_system_id = false;
            i += 6;
            if (!quoted_id(i, public_id))
                return false;
            const std::size_t after_public = i;
            while (i < m_s.size() && is_space(m_s[i]))
                ++i;
            if (i > after_public && i < m_s.size() && m_s[i] == '"') {
                --i;
                if (!quoted_id(i, system_id))
                    return false;
                has_system_id = true;
                while (i < m_s.size() && is_space(m_s[i]))
                    ++i;
            }
            if (public_id == "-//W3C//DTD HTML 4.01 Transitional//EN"
                || public_id == "-//W3C//DTD HTML 4.01 Frameset//EN") {
                if (!has_system_id)
                    return false;
            } else if (public_id != "-//W3C//DTD HTML 4.01//EN" && public_id != "-//W3C//DTD XHTML 1.0 Strict//EN"
                && public_id != "-//W3C//DTD XHTML 1.0 Transitional//EN"
                && public_id != "-//W3C//DTD XHTML 1.0 Frameset//EN" && public_id != "-//W3C//DTD XHTML 1.1//EN")
                return false;
        }
        if (i >= m_s.size() || m_s[i] != '>')
            return false;
        m_pos = i + 1;
        return m_sink.doctype();
    }

    // White space and a double-quoted identifier of a doctype from `i`, which it moves past them.
    bool quoted_id(std::size_t& i, std::string_view& id) const
    {
        if (i >= m_s.size() || !is_space(m_s[i]))
            return false;
        while (i < m_s.size() && is_space(m_s[i]))
            ++i;
        if (i >= m_s.size() || m_s[i] != '"')
            return false;
        const std::size_t end = m_s.find_first_of("\">", i + 1);
        if (end == std::string_view::npos || m_s[end] != '"')
            return false;
        id = m_s.substr(i + 1, end - i - 1);
        i = end + 1;
        return true;
    }

    // Reads a tag name at m_pos; false on characters this builder does not take in names.
    bool tag_name(Tag& t)
    {
        const std::size_t start = m_pos;
        std::array<char, 16> lowered {};
        while (m_pos < m_s.size() && (is_alpha(m_s[m_pos]) || is_digit(m_s[m_pos]) || m_s[m_pos] == '-')) {
            if (m_pos - start < lowered.size())
                lowered[m_pos - start] = ascii_lower(m_s[m_pos]);
            ++m_pos;
        }
        if (m_pos >= m_s.size())
            return false;
        const char after = m_s[m_pos];
        if (!is_space(after) && after != '/' && after != '>')
            return false;
        t.name = m_s.substr(start, m_pos - start);
        t.tag = t.name.size() <= lowered.size() ? gumbo_tagn_enum(lowered.data(), static_cast<unsigned>(t.name.size()))
                                                : GUMBO_TAG_UNKNOWN;
        return true;
    }

    void skip_spaces()
    {
        while (m_pos < m_s.size() && is_space(m_s[m_pos]))
            ++m_pos;
    }

    bool start_tag_token()
    {
        ++m_pos;
        Tag t;
        if (!read_start_tag(t))
            return false;
        return m_sink.start_tag(t);
    }

    // Reads a start tag from its name on.
    bool read_start_tag(Tag& t)
    {
        if (!tag_name(t))
            return false;
        const bool wants_value = t.tag == GUMBO_TAG_IMG || t.tag == GUMBO_TAG_OL;
        std::string_view wanted = t.tag == GUMBO_TAG_IMG ? "alt" : "start";
        // Attributes must be set apart by white space; a name written right after a value is an error case.
        bool apart = true;
        for (;;) {
            const std::size_t before = m_pos;
            skip_spaces();
            apart = apart || m_pos != before;
            if (m_pos >= m_s.size())
                return false;
            const char c = m_s[m_pos];
            if (c == '>') {
                ++m_pos;
                break;
            }
            if (c == '/') {
                if (m_pos + 1 >= m_s.size() || m_s[m_pos + 1] != '>')
                    return false;
                t.self_closing = true;
                m_pos += 2;
                break;
            }
            if (!apart)
                return false;
            const std::size_t name_start = m_pos;
            while (m_pos < m_s.size()
                && (is_alpha(m_s[m_pos]) || is_digit(m_s[m_pos]) || m_s[m_pos] == '-' || m_s[m_pos] == '_'
                    || m_s[m_pos] == ':' || m_s[m_pos] == '.'))
                ++m_pos;
            if (m_pos == name_start || m_pos >= m_s.size())
                return false;
            const std::string_view name = m_s.substr(name_start, m_pos - name_start);
            const bool wanted_here = wants_value && ascii_iequal(name, wanted);
            if (wanted_here && t.has_value)
                return false; // the first of repeated attributes counts; not worth following here
            const std::size_t name_end = m_pos;
            skip_spaces();
            if (m_pos >= m_s.size())
                return false;
            if (m_s[m_pos] != '=') {
                if (wanted_here) {
                    t.has_value = true;
                    t.value_in_source = true;
                    t.value = m_s.substr(name_end, 0);
                }
                apart = m_pos != name_end;
                continue;
            }
            ++m_pos;
            skip_spaces();
            if (m_pos >= m_s.size())
                return false;
            if (!attribute_value(wanted_here ? &t : nullptr))
                return false;
            if (m_pos >= m_s.size())
                return false;
            apart = false;
        }
        return true;
    }

    // Reads an attribute value at m_pos; decodes it into `t` when given.
    bool attribute_value(Tag* t)
    {
        const char quote = m_s[m_pos];
        std::size_t start = m_pos;
        std::size_t end = 0;
        if (quote == '"' || quote == '\'') {
            start = m_pos + 1;
            end = m_s.find(quote, start);
            if (end == std::string_view::npos)
                return false;
            m_pos = end + 1;
        } else {
            end = m_pos;
            while (end < m_s.size() && !is_space(m_s[end]) && m_s[end] != '>') {
                const char c = m_s[end];
                if (c == '"' || c == '\'' || c == '<' || c == '=' || c == '`')
                    return false;
                ++end;
            }
            if (end == m_pos)
                return false;
            m_pos = end;
        }
        const std::string_view raw = m_s.substr(start, end - start);
        if (raw.find_first_of("&\r") == std::string_view::npos) {
            if (t) {
                t->has_value = true;
                t->value_in_source = true;
                t->value = raw;
            }
            return true;
        }
        m_value.clear();
        for (std::size_t i = 0; i < raw.size();) {
            if (raw[i] == '\r') {
                m_value.push_back('\n');
                i += i + 1 < raw.size() && raw[i + 1] == '\n' ? std::size_t { 2 } : std::size_t { 1 };
                continue;
            }
            if (raw[i] != '&') {
                m_value.push_back(raw[i++]);
                continue;
            }
            std::size_t used = 0;
            if (!decode_reference(raw.substr(i), m_value, used, true))
                return false;
            i += used;
        }
        if (t) {
            t->has_value = true;
            t->value_in_source = false;
            t->value = m_value;
        }
        return true;
    }

    bool reference_in_text()
    {
        m_value.clear();
        std::size_t used = 0;
        if (!decode_reference(m_s.substr(m_pos), m_value, used, false))
            return false;
        const std::size_t at = m_pos;
        m_pos += used;
        if (used == 1)
            return m_sink.source_text(at, at + 1);
        return m_sink.decoded_text(m_value);
    }

    bool end_tag_token()
    {
        m_pos += 2;
        if (m_pos >= m_s.size() || !is_alpha(m_s[m_pos]))
            return false;
        Tag t;
        if (!tag_name(t))
            return false;
        skip_spaces();
        if (m_pos >= m_s.size() || m_s[m_pos] != '>')
            return false;
        ++m_pos;
        return m_sink.end_tag(t);
    }

    std::string_view m_s;
    std::size_t m_pos = 0;
    Sink& m_sink;
    std::string m_value; // a decoded reference or attribute value
};

} // namespace kestrune::html_fast_detail
