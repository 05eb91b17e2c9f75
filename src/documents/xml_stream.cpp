/*
 * Reads XML as a sequence of start, text and end events without building a tree. The unread bytes
 * lie between m_pos and m_end in m_buffer; next() lets a scan function try the token at m_pos, and
 * if it is incomplete calls fill() and has it scanned again from its start. Names, values and
 * texts are views into that buffer or into scratch strings, so they hold until the next call of
 * next(). Open elements are kept as a stack of names, which gives the depth and checks the end
 * tags. The first failure is remembered and repeated by later calls.
 */
#include "documents/xml_stream.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <cstring>

namespace kestrune {

namespace {

    // Bytes asked of the source at a time; a token longer than what is buffered doubles the request, so
    // rescanning a long token after each refill stays linear overall.
    constexpr std::size_t CHUNK_BYTES = 64 * 1024;

    // No single tag or text of a real document comes near this; a few kilobytes of compressed damage can
    // claim any length, and the buffer must not follow it.
    constexpr std::size_t MAX_TOKEN_BYTES = std::size_t { 512 } << 20;

    bool is_space(char c)
    {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    }

    // Characters that may start a name and continue one; bytes of multi-byte characters count as letters.
    bool is_name_start(char c)
    {
        // Where char is signed, bytes from 0x80 up are negative, and the comparison with 0x80
        // would miss them without this cast.
        const auto u = static_cast<unsigned char>(c);
        return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == ':' || u >= 0x80;
    }

    bool is_name_char(char c)
    {
        return is_name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
    }

    // A character reference writes its number as given, even where that is no Unicode scalar value; the
    // final text is made valid UTF-8 once at the end, as for every other stray byte.
    void append_code(std::string& out, std::uint32_t ch)
    {
        // Standard UTF-8 lengths: the leading byte takes the top bits and the others six bits
        // apiece. 0x20AC falls in the three-byte case and becomes E2 82 AC.
        if (ch < 0x80) {
            out.push_back(static_cast<char>(ch));
        } else if (ch < 0x800) {
            out.push_back(static_cast<char>(0xC0U | (ch >> 6)));
            out.push_back(static_cast<char>(0x80U | (ch & 0x3FU)));
        } else if (ch < 0x10000) {
            out.push_back(static_cast<char>(0xE0U | (ch >> 12)));
            out.push_back(static_cast<char>(0x80U | ((ch >> 6) & 0x3FU)));
            out.push_back(static_cast<char>(0x80U | (ch & 0x3FU)));
        } else {
            out.push_back(static_cast<char>(static_cast<std::uint8_t>(0xF0U | (ch >> 18))));
            out.push_back(static_cast<char>(0x80U | ((ch >> 12) & 0x3FU)));
            out.push_back(static_cast<char>(0x80U | ((ch >> 6) & 0x3FU)));
            out.push_back(static_cast<char>(0x80U | (ch & 0x3FU)));
        }
    }

    // Decodes the reference at s[i] == '&'. Appends its character and returns the position after it, or
    // returns i when it is no reference this reader knows (the ampersand then stands as written).
    std::size_t decode_reference(std::string_view s, std::size_t i, std::string& out)
    {
        const std::string_view rest = s.substr(i + 1);
        const auto named = [&](std::string_view name, char c) {
            if (!rest.starts_with(name))
                return false;
            out.push_back(c);
            return true;
        };
        if (named("amp;", '&'))
            return i + 5;
        if (named("lt;", '<') || named("gt;", '>'))
            return i + 4;
        if (named("apos;", '\'') || named("quot;", '"'))
            return i + 6;
        if (!rest.starts_with('#'))
            return i;
        const bool hex = rest.size() > 1 && rest[1] == 'x';
        std::size_t k = hex ? 2 : 1;
        if (k >= rest.size() || rest[k] == ';')
            return i;
        std::uint32_t code = 0;
        for (;; ++k) {
            // No semicolon was found. Nothing has been appended at this point or at the other
            // returns of i, so the caller can still write the ampersand itself.
            if (k >= rest.size())
                return i;
            const char c = rest[k];
            if (c == ';')
                break;
            const int d = hex ? hex_digit_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
            if (d < 0)
                return i;
            code = code * (hex ? 16U : 10U) + static_cast<std::uint32_t>(d);
        }
        append_code(out, code);
        // Skips the ampersand, the k characters before the semicolon, and the semicolon: "&#65;"
        // at position 0 has k = 3 and returns 5.
        return i + 1 + k + 1;
    }

    // Character data: references decoded, line ends made line feeds. A decoded zero ends the value.
    std::string_view decode_text(std::string_view raw, std::string& scratch)
    {
        // Most text needs no change and is returned as a view of the input, without a copy.
        // Otherwise the result lives in scratch and lasts until that is next written.
        if (raw.find_first_of("&\r") == std::string_view::npos)
            return raw;
        scratch.clear();
        for (std::size_t i = 0; i < raw.size();) {
            const char c = raw[i];
            if (c == '&') {
                const std::size_t after = decode_reference(raw, i, scratch);
                // An unchanged position means no reference was found. Control then falls to the
                // push_back below, and "a & b" keeps its ampersand.
                if (after != i) {
                    i = after;
                    continue;
                }
            } else if (c == '\r') {
                scratch.push_back('\n');
                // "a\r\nb" becomes "a\nb", and a lone carriage return also becomes one line feed.
                // One written as "&#13;" is appended by decode_reference and so stays a carriage
                // return.
                i += i + 1 < raw.size() && raw[i + 1] == '\n' ? 2U : 1U;
                continue;
            }
            scratch.push_back(c);
            ++i;
        }
        std::string_view out = scratch;
        return out.substr(0, out.find('\0'));
    }

    // Attribute values: references decoded, each white-space character a space ("\r\n" one space).
    void decode_attribute(std::string_view raw, std::string& out)
    {
        // Appends without clearing out, because the values of one tag share a single string. White
        // space written as a reference, such as "&#10;", does not pass through the branches below
        // and is kept.
        for (std::size_t i = 0; i < raw.size();) {
            const char c = raw[i];
            if (c == '&') {
                const std::size_t after = decode_reference(raw, i, out);
                if (after != i) {
                    i = after;
                    continue;
                }
            } else if (c == '\r') {
                out.push_back(' ');
                i += i + 1 < raw.size() && raw[i + 1] == '\n' ? 2U : 1U;
                continue;
            } else if (c == '\t' || c == '\n') {
                out.push_back(' ');
                ++i;
                continue;
            }
            out.push_back(c);
            ++i;
        }
    }

} // namespace

XmlStream::XmlStream(ByteSource source)
    : m_source(std::move(source))
{
}

std::string_view XmlStream::local_name() const
{
    const auto colon = m_name.find(':');
    return colon == std::string_view::npos ? m_name : m_name.substr(colon + 1);
}

// Matches the name with its prefix, as written, and the first match wins. A missing attribute and
// an empty one look the same here; find_attribute tells them apart by returning null for the
// missing one.
std::string_view XmlStream::attribute(std::string_view qualified) const
{
    for (const auto& a : m_attributes)
        if (a.name == qualified)
            return a.value;
    return {};
}

const std::string_view* XmlStream::find_attribute(std::string_view qualified) const
{
    for (const auto& a : m_attributes)
        if (a.name == qualified)
            return &a.value;
    return nullptr;
}

const XmlStream::Attribute* XmlStream::attribute_local(std::string_view local) const
{
    for (const auto& a : m_attributes) {
        const auto colon = a.name.find(':');
        if ((colon == std::string_view::npos ? a.name : a.name.substr(colon + 1)) == local)
            return &a;
    }
    return nullptr;
}

// The scan functions leave m_pos at the start of a token they reject, so the offset points there,
// counted from the start of the input. The stored text is not empty, which is what makes next()
// repeat the failure.
Result<XmlStream::Event> XmlStream::failure(std::string text)
{
    m_failed = std::move(text) + " at offset " + std::to_string(m_consumed + m_pos);
    return fail(m_failed);
}

// Moves the unread bytes to the front of the buffer and asks the source for more behind them.
// Views handed out earlier are invalid afterwards. False means m_error is set; true may also mean
// that the input has ended and no bytes were added, so callers have to look at m_eof.
bool XmlStream::fill()
{
    if (m_pos > 0) {
        std::memmove(m_buffer.data(), m_buffer.data() + m_pos, m_end - m_pos);
        m_consumed += m_pos;
        m_end -= m_pos;
        m_pos = 0;
    }
    // After the move above, m_end is the length of the unfinished token alone, so this limits one
    // token and not the document.
    if (m_end >= MAX_TOKEN_BYTES) {
        m_error = "a tag or text is too long";
        return false;
    }
    // With up to 64 KiB held, another 64 KiB is requested; with 128 KiB held, 128 KiB. The buffer
    // grows to fit and is not shrunk here.
    const std::size_t want = std::max(CHUNK_BYTES, m_end);
    if (m_buffer.size() < m_end + want)
        m_buffer.resize(m_end + want);
    auto got = m_source(m_buffer.data() + m_end, want);
    if (!got) {
        m_error = got.error();
        return false;
    }
    if (*got == 0) {
        m_eof = true;
        return true;
    }
    // A zero byte ends the document, as it ends the tree parser's text.
    const char* zero = static_cast<const char*>(std::memchr(m_buffer.data() + m_end, 0, *got));
    // Just the new bytes are searched, since earlier ones have been through this check. The zero
    // and what follows it stay outside m_end and are not parsed.
    if (zero) {
        m_end = static_cast<std::size_t>(zero - m_buffer.data());
        m_eof = true;
        return true;
    }
    m_end += *got;
    return true;
}

// Returns the next event. Comments, processing instructions, document types and text outside the
// root are consumed without one. Once the input is used up, done is returned on this and later
// calls, provided a root element was seen and closed.
Result<XmlStream::Event> XmlStream::next()
{
    if (!m_failed.empty())
        return fail(m_failed);
    if (m_pending_end) {
        // The end of an empty-element tag: the name stays as the start event gave it.
        m_pending_end = false;
        // The depth is taken before the pop, so the end event reports the same depth as its start.
        // The names are then cut back to where the parent's name ends, or to nothing for the root.
        m_depth = m_open_sizes.size();
        m_open_sizes.pop_back();
        m_open_names.resize(m_open_sizes.empty() ? 0 : m_open_sizes.back());
        return Event::end;
    }
    for (;;) {
        if (m_pos >= m_end) {
            if (m_eof) {
                // An open element is checked first, so a truncated document is reported as such
                // and not as a finished one.
                if (!m_open_sizes.empty())
                    return failure("the document ends inside an element");
                if (!m_seen_root)
                    return failure("no root element");
                return Event::done;
            }
            if (!fill())
                return failure(m_error);
            // Goes round again instead of reading a byte, since the call may have found the end of
            // the input and added nothing.
            continue;
        }
        Scan scan = Scan::ok;
        Event event = Event::text;
        if (m_buffer[m_pos] == '<')
            scan = scan_markup(event);
        else
            scan = scan_text(event);
        if (scan == Scan::ok)
            return event;
        if (scan == Scan::skipped)
            continue;
        if (scan == Scan::fail)
            return failure(m_error);
        // Scan::more: the token runs past what is buffered.
        if (m_eof)
            return failure("the document ends inside a tag");
        // m_pos has not moved past the token, so fill() keeps its beginning and the next round
        // scans it whole.
        if (!fill())
            return failure(m_error);
    }
}

// Takes everything up to the next '<', and waits for that character or the end of input. A text is
// therefore not split where a chunk ends, and a reference such as "&amp;" is not cut in two. A
// comment or CDATA section in between still divides text into separate events.
XmlStream::Scan XmlStream::scan_text(Event& event)
{
    const char* begin = m_buffer.data() + m_pos;
    const char* lt = static_cast<const char*>(std::memchr(begin, '<', m_end - m_pos));
    if (!lt && !m_eof)
        return Scan::more;
    const std::size_t stop = lt ? static_cast<std::size_t>(lt - m_buffer.data()) : m_end;
    const std::string_view raw(begin, stop - m_pos);
    m_pos = stop;
    // Text outside the root element is not part of the document's content.
    if (m_open_sizes.empty())
        return Scan::skipped;
    m_text = decode_text(raw, m_text_buffer);
    m_depth = m_open_sizes.size();
    event = Event::text;
    return Scan::ok;
}

XmlStream::Scan XmlStream::scan_markup(Event& event)
{
    const std::string_view buf(m_buffer.data() + m_pos, m_end - m_pos);
    // The second byte decides the kind of tag. If the input ends after a lone '<', next() turns
    // this into an error.
    if (buf.size() < 2)
        return Scan::more;
    const char c = buf[1];
    if (c == '/')
        return scan_end_tag(buf, event);
    if (c == '?' || c == '!')
        return scan_special(buf, event);
    if (is_name_start(c))
        return scan_start_tag(buf, event);
    m_error = "a tag of no known kind";
    return Scan::fail;
}

XmlStream::Scan XmlStream::scan_special(std::string_view buf, Event& event)
{
    // Moves past the terminator, searching from the given position. If it is not there, m_pos
    // stays put and more input is requested, or the construct is reported as unclosed when there
    // is none.
    const auto skip_to = [&](std::size_t from, std::string_view terminator, std::string_view what) {
        const auto end = buf.find(terminator, from);
        if (end == std::string_view::npos) {
            if (m_eof)
                m_error = std::string(what) + " is not closed";
            return m_eof ? Scan::fail : Scan::more;
        }
        m_pos += end + terminator.size();
        return Scan::skipped;
    };
    if (buf[1] == '?') {
        // A processing instruction (the XML declaration is one) holds nothing of the content.
        if (buf.size() < 3)
            return Scan::more;
        if (!is_name_start(buf[2])) {
            m_error = "a processing instruction without a target";
            return Scan::fail;
        }
        std::size_t i = 3;
        while (i < buf.size() && is_name_char(buf[i]))
            ++i;
        return skip_to(i, "?>", "a processing instruction");
    }
    // "<!"
    constexpr std::string_view COMMENT = "<!--";
    constexpr std::string_view CDATA = "<![CDATA[";
    constexpr std::string_view DOCTYPE = "<!DOCTYPE";
    // Compares as many characters as have arrived. "<!-" may still become a comment, so need()
    // waits for more; "<!-x" cannot, and fails at once.
    const auto prefix_of = [&](std::string_view word) {
        const std::size_t n = std::min(buf.size(), word.size());
        return buf.substr(0, n) == word.substr(0, n);
    };
    const auto need = [&](std::string_view word, std::string_view what) {
        if (buf.starts_with(word))
            return Scan::ok;
        if (prefix_of(word) && !m_eof)
            return Scan::more;
        m_error = std::string("a malformed ") + std::string(what);
        return Scan::fail;
    };
    if (buf.size() < 3)
        return m_eof ? (m_error = "a tag is cut short", Scan::fail) : Scan::more;
    if (buf[2] == '-') {
        if (const auto s = need(COMMENT, "comment"); s != Scan::ok)
            return s;
        // The search starts after the four opening characters, so in "<!-->" the opening dashes do
        // not count as part of the closing mark.
        return skip_to(COMMENT.size(), "-->", "a comment");
    }
    if (buf[2] == '[') {
        if (const auto s = need(CDATA, "CDATA section"); s != Scan::ok)
            return s;
        const auto end = buf.find("]]>", CDATA.size());
        if (end == std::string_view::npos) {
            if (m_eof)
                m_error = "a CDATA section is not closed";
            return m_eof ? Scan::fail : Scan::more;
        }
        const std::string_view raw = buf.substr(CDATA.size(), end - CDATA.size());
        m_pos += end + 3;
        if (m_open_sizes.empty())
            return Scan::skipped;
        // Line ends are normalised here too; nothing else is decoded.
        if (raw.find('\r') == std::string_view::npos) {
            m_text = raw;
        } else {
            m_text_buffer.clear();
            for (std::size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] == '\r') {
                    m_text_buffer.push_back('\n');
                    if (i + 1 < raw.size() && raw[i + 1] == '\n')
                        ++i;
                } else {
                    m_text_buffer.push_back(raw[i]);
                }
            }
            m_text = m_text_buffer;
        }
        m_depth = m_open_sizes.size();
        event = Event::text;
        return Scan::ok;
    }
    if (buf[2] == 'D') {
        if (const auto s = need(DOCTYPE, "document type"); s != Scan::ok)
            return s;
        if (!m_open_sizes.empty()) {
            m_error = "a document type inside an element";
            return Scan::fail;
        }
        // Skip the declaration with its internal subset: quoted texts, comments and nested declarations.
        std::size_t nesting = 0;
        // Only a '>' outside quotes, comments and nested declarations ends it. In <!DOCTYPE a
        // [<!ENTITY b "c>">]> the quoted '>' is jumped over, the next one brings nesting from 1 to
        // 0, and the last one closes the declaration.
        for (std::size_t i = DOCTYPE.size(); i < buf.size(); ++i) {
            const char ch = buf[i];
            if (ch == '"' || ch == '\'') {
                const auto close = buf.find(ch, i + 1);
                // Leaving the loop here leads to the common exit below, which asks for more input
                // or fails at its end.
                if (close == std::string_view::npos)
                    break;
                i = close;
            } else if (buf.substr(i, 4) == COMMENT) {
                const auto close = buf.find("-->", i + 4);
                if (close == std::string_view::npos)
                    break;
                // The last character of the comment's end; the loop's own step then moves past it.
                i = close + 2;
            } else if (ch == '<') {
                ++nesting;
            } else if (ch == '>') {
                if (nesting == 0) {
                    m_pos += i + 1;
                    return Scan::skipped;
                }
                --nesting;
            }
        }
        if (m_eof)
            m_error = "a document type is not closed";
        return m_eof ? Scan::fail : Scan::more;
    }
    m_error = "a tag of no known kind";
    return Scan::fail;
}

// Works in two passes: the first finds the tag's end and notes the attributes as raw views, the
// second decodes the values. Stack, depth and m_pos change after both, so a tag that turns out
// incomplete can be scanned again from the beginning.
XmlStream::Scan XmlStream::scan_start_tag(std::string_view buf, Event& event)
{
    std::size_t i = 2;
    while (i < buf.size() && is_name_char(buf[i]))
        ++i;
    const std::size_t name_end = i;
    // A rescan after a refill starts over, and views noted in the earlier attempt would point at
    // bytes that have since moved.
    m_raw_attributes.clear();
    bool empty_element = false;
    bool after_value = false;
    for (;;) {
        if (i >= buf.size())
            return m_eof ? (m_error = "a start tag is cut short", Scan::fail) : Scan::more;
        const char c = buf[i];
        if (c == '>') {
            ++i;
            break;
        }
        if (c == '/') {
            if (i + 1 >= buf.size())
                return m_eof ? (m_error = "a start tag is cut short", Scan::fail) : Scan::more;
            if (buf[i + 1] != '>') {
                m_error = "a malformed start tag";
                return Scan::fail;
            }
            i += 2;
            empty_element = true;
            break;
        }
        if (is_space(c)) {
            ++i;
            after_value = false;
            continue;
        }
        // An attribute must be set apart from the name and from the attribute before it.
        if (!is_name_start(c) || after_value || (i == name_end)) {
            m_error = "a malformed start tag";
            return Scan::fail;
        }
        const std::size_t attr_start = i;
        while (i < buf.size() && is_name_char(buf[i]))
            ++i;
        const std::size_t attr_end = i;
        while (i < buf.size() && is_space(buf[i]))
            ++i;
        if (i >= buf.size())
            return m_eof ? (m_error = "a start tag is cut short", Scan::fail) : Scan::more;
        if (buf[i] != '=') {
            m_error = "an attribute without a value";
            return Scan::fail;
        }
        ++i;
        while (i < buf.size() && is_space(buf[i]))
            ++i;
        if (i >= buf.size())
            return m_eof ? (m_error = "a start tag is cut short", Scan::fail) : Scan::more;
        const char quote = buf[i];
        if (quote != '"' && quote != '\'') {
            m_error = "an attribute value without quotes";
            return Scan::fail;
        }
        // The value runs to the same kind of quote that opened it, so "it's" is one value and a
        // '>' inside quotes does not end the tag.
        const auto close = buf.find(quote, i + 1);
        if (close == std::string_view::npos)
            return m_eof ? (m_error = "an attribute value is not closed", Scan::fail) : Scan::more;
        m_raw_attributes.push_back({ buf.substr(attr_start, attr_end - attr_start), buf.substr(i + 1, close - i - 1) });
        i = close + 1;
        after_value = true;
    }

    // The whole tag is buffered: decode the values that need it, then point the views at their texts.
    m_values.clear();
    // Positions are noted instead of views, because m_values may move its memory while later
    // values are appended. The views are made in the second loop, when it no longer grows.
    // SIZE_MAX marks a value that can be used straight from the buffer.
    m_value_spans.clear();
    for (const auto& raw : m_raw_attributes) {
        if (raw.value.find_first_of("&\t\n\r") == std::string_view::npos) {
            m_value_spans.push_back({ SIZE_MAX, 0 });
            continue;
        }
        const std::size_t start = m_values.size();
        decode_attribute(raw.value, m_values);
        m_value_spans.push_back({ start, m_values.size() - start });
    }
    m_attributes.clear();
    for (std::size_t k = 0; k < m_raw_attributes.size(); ++k) {
        std::string_view value = m_value_spans[k].first == SIZE_MAX
            ? m_raw_attributes[k].value
            : std::string_view(m_values).substr(m_value_spans[k].first, m_value_spans[k].second);
        value = value.substr(0, value.find('\0'));
        m_attributes.push_back({ m_raw_attributes[k].name, value });
    }

    m_name = buf.substr(1, name_end - 1);
    // Names are joined in one string and the sizes mark where each ends. With "a" and then "row"
    // open, the string is "arow" and the sizes are 1 and 4.
    m_open_names.append(m_name);
    m_open_sizes.push_back(m_open_names.size());
    m_depth = m_open_sizes.size();
    m_seen_root = true;
    // For a tag such as <c/> the end event is left to the next call, so callers see the same start
    // and end as for <c></c>.
    m_pending_end = empty_element;
    m_pos += i;
    event = Event::start;
    return Scan::ok;
}

// Closes the innermost open element. The name must match its start tag exactly, prefix included,
// so wrongly nested elements fail here.
XmlStream::Scan XmlStream::scan_end_tag(std::string_view buf, Event& event)
{
    if (m_open_sizes.empty()) {
        m_error = "an end tag without a start tag";
        return Scan::fail;
    }
    // The top name begins where the one below it ends. With sizes 1 and 4 in "arow" that is
    // position 1, giving "row".
    const std::size_t top_start = m_open_sizes.size() > 1 ? m_open_sizes[m_open_sizes.size() - 2] : 0;
    const std::string_view open = std::string_view(m_open_names).substr(top_start);
    std::size_t i = 2;
    while (i < buf.size() && is_name_char(buf[i]))
        ++i;
    // The name may go on in bytes not yet read, so it is not compared until a character that ends
    // it has been seen.
    if (i >= buf.size())
        return m_eof ? (m_error = "an end tag is cut short", Scan::fail) : Scan::more;
    if (buf.substr(2, i - 2) != open) {
        m_error = "an end tag that does not match its start tag";
        return Scan::fail;
    }
    const std::size_t name_end = i;
    while (i < buf.size() && is_space(buf[i]))
        ++i;
    if (i >= buf.size())
        return m_eof ? (m_error = "an end tag is cut short", Scan::fail) : Scan::more;
    if (buf[i] != '>') {
        m_error = "a malformed end tag";
        return Scan::fail;
    }
    m_name = buf.substr(2, name_end - 2);
    m_depth = m_open_sizes.size();
    m_open_sizes.pop_back();
    m_open_names.resize(top_start);
    m_pos += i + 1;
    event = Event::end;
    return Scan::ok;
}

// Call this right after a start event, whose depth is still in m_depth. It reads on to the end
// event at that depth; elements inside end deeper and are passed over. An empty-element tag needs
// just one step, and a failure of next() is passed on.
Status XmlStream::skip_element()
{
    const std::size_t depth = m_depth;
    for (;;) {
        KESTRUNE_TRY(event, next());
        if (event == Event::end && m_depth == depth)
            return {};
        if (event == Event::done)
            return fail("the document ends inside an element");
    }
}

} // namespace kestrune
