#include "core/json_string.hpp"

#include "core/utf8.hpp"

#include <cstring>

namespace kestrune {

namespace {

    constexpr std::uint64_t ONES = 0x0101010101010101;
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080;

    // True when one of the 8 bytes needs a look of its own: a quote, a backslash, a control character or a byte of
    // a multi-byte sequence. May also answer true for a plain byte after such a one, never false for one.
    bool has_special_byte(std::uint64_t chunk)
    {
        auto has_zero_byte = [](std::uint64_t v) { return (v - ONES) & ~v & HIGH_BITS; };
        const std::uint64_t below_space = (chunk - ONES * 0x20) & ~chunk & HIGH_BITS;
        return (below_space | has_zero_byte(chunk ^ (ONES * '"')) | has_zero_byte(chunk ^ (ONES * '\\'))
                   | (chunk & HIGH_BITS))
            != 0;
    }

    bool is_special(unsigned char c)
    {
        return c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
    }

    // How many bytes a sequence starting with this byte takes when well-formed; 1 for a byte no sequence starts
    // with (it is refused whole).
    std::ptrdiff_t lead_length(unsigned char b)
    {
        if (b >= 0xC2 && b <= 0xDF)
            return 2;
        if (b >= 0xE0 && b <= 0xEF)
            return 3;
        if (b >= 0xF0 && b <= 0xF4)
            return 4;
        return 1;
    }

    bool is_high_surrogate(unsigned unit)
    {
        return unit >= 0xD800 && unit <= 0xDBFF;
    }
    bool is_low_surrogate(unsigned unit)
    {
        return unit >= 0xDC00 && unit <= 0xDFFF;
    }

} // namespace

JsonStringScan lex_json_string(const char* p, const char* end, std::string& out, bool final)
{
    // The four hex digits at `digits`: the value, or the stop (End when the input cuts them off, InvalidEscape at
    // the first byte that is not a hex digit).
    auto read_hex4 = [end](const char* digits, unsigned& unit, JsonStringScan& stop) {
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            if (digits + i == end) {
                stop = { JsonStringStop::End, nullptr };
                return false;
            }
            const int digit = hex_digit_value(digits[i]);
            if (digit < 0) {
                stop = { JsonStringStop::InvalidEscape, digits + i };
                return false;
            }
            unit = unit * 16 + static_cast<unsigned>(digit);
        }
        return true;
    };

    for (;;) {
        // Plain text is copied in runs, eight bytes at a time while no byte needs a look.
        const char* run = p;
        while (end - p >= 8) {
            std::uint64_t chunk = 0;
            std::memcpy(&chunk, p, sizeof chunk);
            if (has_special_byte(chunk))
                break;
            p += 8;
        }
        while (p < end && !is_special(static_cast<unsigned char>(*p)))
            ++p;
        out.append(run, p);
        if (p == end)
            return { JsonStringStop::End, p };
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"')
            return { JsonStringStop::Closed, p + 1 };
        if (c < 0x20)
            return { JsonStringStop::ControlCharacter, p };
        if (c >= 0x80) {
            if (!final && lead_length(c) > end - p)
                return { JsonStringStop::End, p };
            const std::size_t length = utf8_sequence_length(std::string_view(p, static_cast<std::size_t>(end - p)), 0);
            if (length == 0)
                return { JsonStringStop::InvalidUtf8, p };
            out.append(p, length);
            p += length;
            continue;
        }

        // A backslash.
        const char* escape = p;
        if (end - p < 2)
            return { JsonStringStop::End, escape };
        switch (p[1]) {
        case '"':
        case '\\':
        case '/':
            out += p[1];
            p += 2;
            continue;
        case 'b':
            out += '\b';
            p += 2;
            continue;
        case 'f':
            out += '\f';
            p += 2;
            continue;
        case 'n':
            out += '\n';
            p += 2;
            continue;
        case 'r':
            out += '\r';
            p += 2;
            continue;
        case 't':
            out += '\t';
            p += 2;
            continue;
        case 'u':
            break;
        default:
            return { JsonStringStop::InvalidEscape, p + 1 };
        }
        JsonStringScan stop;
        unsigned unit = 0;
        if (!read_hex4(p + 2, unit, stop))
            return { stop.stop, stop.at != nullptr ? stop.at : escape };
        p += 6;
        if (is_low_surrogate(unit))
            return { JsonStringStop::LoneSurrogate, escape };
        if (!is_high_surrogate(unit)) {
            append_utf8(out, static_cast<char32_t>(unit));
            continue;
        }
        // The low half must follow at once, as an escape of its own.
        if (end - p < 2)
            return { final ? JsonStringStop::LoneSurrogate : JsonStringStop::End, escape };
        if (p[0] != '\\' || p[1] != 'u')
            return { JsonStringStop::LoneSurrogate, escape };
        unsigned low = 0;
        if (!read_hex4(p + 2, low, stop))
            return { stop.stop, stop.at != nullptr ? stop.at : escape };
        if (!is_low_surrogate(low))
            return { JsonStringStop::LoneSurrogate, escape };
        append_utf8(out, static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
        p += 6;
    }
}

void append_json_string(std::string& out, std::string_view text)
{
    std::string repaired;
    if (!is_valid_utf8(text)) {
        repaired = utf8_lossy(text);
        text = repaired;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    out.append(text.substr(run));
    out += '"';
}

std::string json_quoted(std::string_view text)
{
    std::string out;
    append_json_string(out, text);
    return out;
}

} // namespace kestrune
