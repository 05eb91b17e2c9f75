#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal ill-formed subsequence with U+FFFD, so that text from
// files, processes and the network can always reach a JSON writer.
std::string utf8_lossy(std::string_view bytes);

// Length of the valid UTF-8 sequence starting at bytes[pos], or 0 when the bytes there are ill-formed.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos);

// Number of Unicode code points in valid UTF-8 text.
std::size_t utf8_code_points(std::string_view text);

// The byte length of the first `count` code points of the text (all of it when it holds fewer), so a text is cut
// on whole characters. A byte that begins no valid sequence counts as one code point.
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t count);

// Appends the UTF-8 encoding of a code point (which must be a Unicode scalar value).
void append_utf8(std::string& out, char32_t code_point);

// ASCII letters in lower case; every other byte as it is (text compared this way is protocol or markup names).
constexpr char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether two texts are equal when ASCII letters are compared without their case.
constexpr bool ascii_iequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

// The value of one hexadecimal digit (either letter case), or -1 for any other character.
constexpr int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace kestrune
