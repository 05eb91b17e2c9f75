/*
 * Decodes UTF-8 into an array of code points, works on index ranges of that array, and encodes the
 * chosen ranges back. Cuts therefore fall between characters, and window sizes are plain index
 * arithmetic. chunk_text repairs ill-formed text before decoding, while is_blank_text decodes
 * directly: a bad byte becomes U+FFFD, which is not white space, so such text does not count as
 * blank.
 */
#include "knowledge/chunking.hpp"

#include "core/utf8.hpp"

#include <algorithm>

namespace kestrune {

namespace {

    bool is_white_space(char32_t c)
    {
        return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
            || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
    }

    bool is_separator(char32_t c)
    {
        return c == U'\n' || c == U'.' || c == U'\u3002';
    }

    // Decodes UTF-8 into code points.
    std::u32string decode(std::string_view text)
    {
        std::u32string out;
        // A code point takes at least one byte, so the byte count is an upper bound and the string
        // does not grow again.
        out.reserve(text.size());
        std::size_t i = 0;
        while (i < text.size()) {
            const std::size_t length = utf8_sequence_length(text, i);
            if (length == 0) {
                // Only reached for text that is not UTF-8, which callers repair first.
                out.push_back(U'\uFFFD');
                ++i;
                continue;
            }
            const auto b0 = static_cast<unsigned char>(text[i]);
            char32_t c = 0;
            switch (length) {
            case 1:
                c = b0;
                break;
            case 2:
                c = (b0 & 0x1Fu) << 6 | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
                break;
            // For "。" (E3 80 82) the three parts are 0x3000, 0 and 2, which give U+3002.
            case 3:
                c = (b0 & 0x0Fu) << 12 | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6
                    | (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
                break;
            default:
                c = (b0 & 0x07u) << 18 | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 12
                    | (static_cast<unsigned char>(text[i + 2]) & 0x3Fu) << 6
                    | (static_cast<unsigned char>(text[i + 3]) & 0x3Fu);
                break;
            }
            out.push_back(c);
            i += length;
        }
        return out;
    }

    bool is_blank(const char32_t* first, const char32_t* last)
    {
        for (const char32_t* p = first; p < last; ++p)
            if (!is_white_space(*p))
                return false;
        return true;
    }

    std::string encode(const char32_t* first, const char32_t* last)
    {
        std::string out;
        out.reserve(static_cast<std::size_t>(last - first));
        for (const char32_t* p = first; p < last; ++p)
            append_utf8(out, *p);
        return out;
    }

} // namespace

std::vector<std::string> chunk_text(std::string_view text)
{
    // Declared outside the branch because text becomes a view into it and is read after the branch
    // ends.
    std::string repaired;
    if (!is_valid_utf8(text)) {
        repaired = utf8_lossy(text);
        text = repaired;
    }
    const std::u32string cps = decode(text);
    const std::size_t n = cps.size();
    std::vector<std::string> chunks;
    std::size_t start = 0;
    while (start < n) {
        std::size_t end = std::min(start + CHUNK_WINDOW, n);
        // Here end is start + 1000, so the subtraction of the look-back below cannot wrap. A
        // window that reaches the end of the text is not shortened.
        if (start + CHUNK_WINDOW < n) {
            // p is an exclusive end, so the separator at p - 1 stays in this piece. With start 0
            // and the last separator at index 849, end becomes 850 and the next window starts at
            // 650.
            for (std::size_t p = end; p > end - CHUNK_LOOK_BACK; --p) {
                if (is_separator(cps[p - 1])) {
                    end = p;
                    break;
                }
            }
        }
        if (!is_blank(cps.data() + start, cps.data() + end))
            chunks.push_back(encode(cps.data() + start, cps.data() + end));
        // Without this stop, a text longer than the overlap would get one more window holding just
        // the tail of this piece.
        if (end >= n)
            break;
        const std::size_t next = end >= CHUNK_OVERLAP ? end - CHUNK_OVERLAP : 0;
        start = next > start ? next : end;
    }
    return chunks;
}

bool is_blank_text(std::string_view text)
{
    const std::u32string cps = decode(text);
    return is_blank(cps.data(), cps.data() + cps.size());
}

} // namespace kestrune
