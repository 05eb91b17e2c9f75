// The byte check and the character references of the fast HTML builder's tokenizer.

#include "documents/html_fast_tokens.hpp"

#include "core/utf8.hpp"

#include <cstdint>

namespace kestrune::html_fast_detail {

namespace {

    // Named references taken as they are written with their semicolon; any other name gives up.
    struct NamedReference {
        std::string_view name;
        std::string_view text;
    };
    constexpr std::array NAMED_REFERENCES {
        NamedReference { "amp", "&" },
        NamedReference { "lt", "<" },
        NamedReference { "gt", ">" },
        NamedReference { "quot", "\"" },
        NamedReference { "apos", "'" },
        NamedReference { "nbsp", "\xC2\xA0" },
        NamedReference { "copy", "\xC2\xA9" },
        NamedReference { "reg", "\xC2\xAE" },
        NamedReference { "trade", "\xE2\x84\xA2" },
        NamedReference { "mdash", "\xE2\x80\x94" },
        NamedReference { "ndash", "\xE2\x80\x93" },
        NamedReference { "hellip", "\xE2\x80\xA6" },
        NamedReference { "laquo", "\xC2\xAB" },
        NamedReference { "raquo", "\xC2\xBB" },
        NamedReference { "lsquo", "\xE2\x80\x98" },
        NamedReference { "rsquo", "\xE2\x80\x99" },
        NamedReference { "ldquo", "\xE2\x80\x9C" },
        NamedReference { "rdquo", "\xE2\x80\x9D" },
        NamedReference { "bull", "\xE2\x80\xA2" },
        NamedReference { "middot", "\xC2\xB7" },
        NamedReference { "deg", "\xC2\xB0" },
        NamedReference { "times", "\xC3\x97" },
        NamedReference { "euro", "\xE2\x82\xAC" },
    };

    // A code point that a numeric reference yields unchanged and that is not white space (white space from a
    // reference is text, not white space, to the parser).
    bool plain_code_point(std::uint32_t c)
    {
        if (c <= 0x20 || c == 0x7F)
            return false;
        if (c < 0x7F)
            return true;
        if (c < 0xA0 || (c >= 0xD800 && c <= 0xDFFF) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE)
            return false;
        return c <= 0x10FFFF;
    }

} // namespace

bool has_unusual_bytes(std::string_view html)
{
    if (html.starts_with("\xEF\xBB\xBF") || !is_valid_utf8(html))
        return true;
    const auto* p = reinterpret_cast<const unsigned char*>(html.data());
    const std::size_t n = html.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        if (c >= 0x20 && c < 0x7F)
            continue;
        if (c == '\n' || c == '\t' || c == '\f' || c == '\r')
            continue;
        if (c < 0x80)
            return true; // controls, carriage returns, DEL
        // C1 controls (U+0080..U+009F) and noncharacters (U+FDD0..U+FDEF, U+xFFFE, U+xFFFF).
        if (c == 0xC2 && i + 1 < n && p[i + 1] < 0xA0)
            return true;
        if (c == 0xEF && i + 2 < n
            && ((p[i + 1] == 0xB7 && p[i + 2] >= 0x90 && p[i + 2] <= 0xAF) || (p[i + 1] == 0xBF && p[i + 2] >= 0xBE)))
            return true;
        if (c >= 0xF0 && i + 3 < n && (p[i + 1] & 0x0F) == 0x0F && p[i + 2] == 0xBF && p[i + 3] >= 0xBE)
            return true;
    }
    return false;
}

bool decode_reference(std::string_view at, std::string& out, std::size_t& used, bool in_attribute)
{
    if (at.size() < 2) {
        out.push_back('&');
        used = 1;
        return true;
    }
    const char next = at[1];
    if (next == '#') {
        std::size_t i = 2;
        const bool hex = i < at.size() && (at[i] == 'x' || at[i] == 'X');
        if (hex)
            ++i;
        const std::size_t digits = i;
        std::uint32_t value = 0;
        while (i < at.size() && i - digits < 7) {
            const char c = at[i];
            const int d = hex ? hex_digit_value(c) : (is_digit(c) ? c - '0' : -1);
            if (d < 0)
                break;
            value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
            ++i;
        }
        if (i == digits || i >= at.size() || at[i] != ';' || !plain_code_point(value))
            return false;
        append_utf8(out, static_cast<char32_t>(value));
        used = i + 1;
        return true;
    }
    if (!is_alpha(next) && !is_digit(next)) {
        // Not a reference at all: the ampersand is text. In an attribute an "=" after it is a case of its own.
        if (in_attribute && next == '=')
            return false;
        out.push_back('&');
        used = 1;
        return true;
    }
    std::size_t i = 1;
    while (i < at.size() && (is_alpha(at[i]) || is_digit(at[i])))
        ++i;
    if (in_attribute && i < at.size() && at[i] == '=') {
        // In an attribute a name without its semicolon and followed by "=" (a query string's next
        // parameter, mostly) is never a reference.
        out.push_back('&');
        used = 1;
        return true;
    }
    if (i >= at.size() || at[i] != ';')
        return false;
    const std::string_view name = at.substr(1, i - 1);
    for (const auto& r : NAMED_REFERENCES) {
        if (r.name == name) {
            out += r.text;
            used = i + 1;
            return true;
        }
    }
    return false;
}

} // namespace kestrune::html_fast_detail
