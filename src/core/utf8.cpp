/*
 * Validates, repairs, measures, cuts and encodes UTF-8 text. The verdict on ill-formed bytes comes
 * from one range check, maximal_subpart: utf8_sequence_length turns its result into a length or 0,
 * and is_valid_utf8, utf8_lossy and utf8_prefix_bytes step through the text by that length.
 * utf8_code_points looks at bit patterns alone, so its count is dependable only on valid text.
 */
#include "core/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kestrune {

namespace {

    unsigned char byte_at(std::string_view s, std::size_t i)
    {
        // A plain char may be signed; without the cast 0xC3 could turn negative and pass for
        // ASCII.
        return static_cast<unsigned char>(s[i]);
    }

    bool is_continuation(unsigned char b)
    {
        return (b & 0xC0U) == 0x80U;
    }

    // Length of the longest prefix at pos that could still start a valid sequence (the "maximal subpart"
    // of the Unicode standard); used so one bad sequence becomes exactly one replacement character.
    std::size_t maximal_subpart(std::string_view s, std::size_t pos)
    {
        const unsigned char b0 = byte_at(s, pos);
        std::size_t need = 0;
        // lo and hi bound the second byte only; later bytes take the full range 80 to BF.
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            // E0 80 to E0 9F would start overlong forms of code points that fit in fewer bytes.
            if (b0 == 0xE0)
                lo = 0xA0;
            // ED A0 and up would encode the surrogates U+D800 to U+DFFF.
            if (b0 == 0xED)
                hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            if (b0 == 0xF0)
                lo = 0x90;
            // F4 90 and up would lie above U+10FFFF.
            if (b0 == 0xF4)
                hi = 0x8F;
        } else {
            return 1;
        }
        std::size_t len = 1;
        for (std::size_t k = 0; k < need; ++k) {
            if (pos + len >= s.size())
                return len;
            const unsigned char b = byte_at(s, pos + len);
            const unsigned char low = (k == 0) ? lo : static_cast<unsigned char>(0x80);
            const unsigned char high = (k == 0) ? hi : static_cast<unsigned char>(0xBF);
            if (b < low || b > high)
                return len;
            ++len;
        }
        return len; // complete sequence; callers only use this for incomplete ones
    }

} // namespace

// Here need counts the lead byte too, unlike in maximal_subpart. E2 82 41 gives len 2 against need
// 3, so 0; a stray 80 leaves need at 0 and gives 0 as well. pos must be below s.size().
std::size_t utf8_sequence_length(std::string_view s, std::size_t pos)
{
    const unsigned char b0 = byte_at(s, pos);
    if (b0 < 0x80)
        return 1;
    std::size_t len = maximal_subpart(s, pos);
    std::size_t need = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF)
        need = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF)
        need = 3;
    else if (b0 >= 0xF0 && b0 <= 0xF4)
        need = 4;
    return (need != 0 && len == need) ? len : 0;
}

bool is_valid_utf8(std::string_view bytes)
{
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        // Fast path over ASCII runs, eight bytes at a time: pages of text are mostly ASCII.
        while (i + 8 <= n) {
            // Copied with memcpy because the text may start at any alignment. The mask tests the
            // top bit of every byte, so byte order does not matter.
            std::uint64_t word = 0;
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if ((word & 0x8080808080808080U) != 0)
                break;
            i += 8;
        }
        while (i < n && byte_at(bytes, i) < 0x80)
            ++i;
        if (i >= n)
            break;
        const std::size_t len = utf8_sequence_length(bytes, i);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes)
{
    if (is_valid_utf8(bytes))
        return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t len = utf8_sequence_length(bytes, i);
        if (len != 0) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            // The step below is at least 1, so the loop ends. E2 82 41 becomes one U+FFFD and "A";
            // E0 80 becomes two, as 80 cannot follow E0.
            out.append("\xEF\xBF\xBD");
            i += maximal_subpart(bytes, i);
        }
    }
    return out;
}

std::size_t utf8_code_points(std::string_view text)
{
    std::size_t count = 0;
    for (char c : text)
        if (!is_continuation(static_cast<unsigned char>(c)))
            ++count;
    return count;
}

std::size_t utf8_prefix_bytes(std::string_view text, std::size_t count)
{
    std::size_t pos = 0;
    // "a", U+00E9, "b" with count 2 gives 1 + 2 = 3 bytes. The minimum of 1 keeps the walk moving
    // where the sequence length is 0.
    for (; count > 0 && pos < text.size(); --count)
        pos += std::max<std::size_t>(1, utf8_sequence_length(text, pos));
    return std::min(pos, text.size());
}

void append_utf8(std::string& out, char32_t cp)
{
    // The lead byte marks the length and each later byte carries six bits: U+20AC becomes E2 82
    // AC.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

} // namespace kestrune
