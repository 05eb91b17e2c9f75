/*
 * Checks chunk_text, which splits a UTF-8 text into overlapping windows, and is_blank_text, which
 * decides whether a text is white space throughout. Inputs are made as UTF-32, where one element
 * is one code point, marks are placed by index, and utf8 encodes the result just before the call.
 * Expected chunks are slices of the same UTF-32 text, so a window that was measured in bytes would
 * show up as a mismatch. The tables give the exact windows for chosen lengths and marks, and a
 * longer text checks the size bounds that follow from them.
 */
#include "knowledge/chunking.hpp"

#include "core/utf8.hpp"

#include <gtest/gtest.h>
#include <utility>

namespace kestrune {
namespace {

    // Texts are built from code points so that positions are code point positions whatever their UTF-8 length.
    // Filler letters cycle through a 1-, a 2-, a 3- and a 4-byte character, so counting bytes would cut wrongly.
    std::u32string filler(std::size_t n)
    {
        // No letter here is a separator or white space, so a filler text is cut at the full window
        // size unless a test places a mark in it.
        static constexpr char32_t LETTERS[] = { U'a', U'\u00e9', U'\u6f22', U'\U0001F600' };
        std::u32string out;
        for (std::size_t i = 0; i < n; ++i)
            out += LETTERS[i % 4];
        return out;
    }

    std::string utf8(const std::u32string& text)
    {
        std::string out;
        for (char32_t c : text)
            append_utf8(out, c);
        return out;
    }

    // One text and the slices of it that must come back. The positions count code points in text,
    // not bytes in its UTF-8 form.
    struct ChunkCase {
        const char* name;
        std::u32string text;
        std::vector<std::pair<std::size_t, std::size_t>> windows; // expected chunks as [start, end)
    };

    // Overwrites characters in its own copy of the text, so the length and all other positions
    // stay as they were. Each position must be below the length, since the index is not checked.
    std::u32string with(std::u32string text, std::initializer_list<std::pair<std::size_t, char32_t>> marks)
    {
        for (const auto& [at, c] : marks)
            text[at] = c;
        return text;
    }

    // A window takes 1000 code points. If text remains after it, the last full stop, ideographic
    // full stop or line feed among its positions 700 to 999 ends it, that mark included. The next
    // window starts 200 before the end. With a line feed at 900 in 2500 characters the first
    // window is [0, 901), the second [701, 1701) as it finds no mark, and the third [1501, 2500).
    TEST(ChunkText, WindowsCutsAndOverlaps)
    {
        // The first window [0, 1000) is all spaces and gives no chunk. The second still starts at
        // 800, so it holds 200 spaces and then the 500 letters.
        const std::u32string spaces_then_letters = std::u32string(1000, U' ') + filler(500);
        const ChunkCase cases[] = {
            { "10 characters", filler(10), { { 0, 10 } } },
            { "exactly 1000 with separators: no cut search", with(filler(1000), { { 900, U'.' }, { 950, U'\n' } }),
                { { 0, 1000 } } },
            { "1001 without separator", filler(1001), { { 0, 1000 }, { 800, 1001 } } },
            { "1001 with the separator at position 1000", with(filler(1001), { { 1000, U'.' } }),
                { { 0, 1000 }, { 800, 1001 } } },
            { "1800 without separator", filler(1800), { { 0, 1000 }, { 800, 1800 } } },
            { "1801 without separator", filler(1801), { { 0, 1000 }, { 800, 1800 }, { 1600, 1801 } } },
            { "2000 without separator", filler(2000), { { 0, 1000 }, { 800, 1800 }, { 1600, 2000 } } },
            { "full stop at 999, the first position examined", with(filler(1500), { { 999, U'.' } }),
                { { 0, 1000 }, { 800, 1500 } } },
            { "full stop at 700, the last position examined", with(filler(1500), { { 700, U'.' } }),
                { { 0, 701 }, { 501, 1500 } } },
            { "full stop at 699, outside the look-back", with(filler(1500), { { 699, U'.' } }),
                { { 0, 1000 }, { 800, 1500 } } },
            { "the later of two separators wins", with(filler(1500), { { 700, U'.' }, { 999, U'.' } }),
                { { 0, 1000 }, { 800, 1500 } } },
            { "ideographic full stop", with(filler(1451), { { 850, U'\u3002' } }), { { 0, 851 }, { 651, 1451 } } },
            { "line feed in the last window is not searched", with(filler(1200), { { 1100, U'\n' } }),
                { { 0, 1000 }, { 800, 1200 } } },
            { "line feed cut", with(filler(2500), { { 900, U'\n' } }), { { 0, 901 }, { 701, 1701 }, { 1501, 2500 } } },
            { "other marks are no separators",
                with(filler(1500), { { 800, U'\r' }, { 810, U'?' }, { 820, U'!' }, { 830, U';' }, { 840, U'\uff0e' } }),
                { { 0, 1000 }, { 800, 1500 } } },
            { "a blank first window is dropped but the windows advance", spaces_then_letters, { { 800, 1500 } } },
        };
        for (const ChunkCase& c : cases) {
            std::vector<std::string> expected;
            for (const auto& [start, end] : c.windows)
                expected.push_back(utf8(c.text.substr(start, end - start)));
            EXPECT_EQ(chunk_text(utf8(c.text)), expected) << c.name;
        }
    }

    // The carriage return is no separator itself. The cut falls after the line feed at 899, so the
    // pair ends the first chunk and the next window starts at 900 - 200 = 700.
    TEST(ChunkText, CarriageReturnAndLineFeedStayTogetherAtACut)
    {
        std::u32string text = filler(1500);
        text[898] = U'\r';
        text[899] = U'\n';
        const auto chunks = chunk_text(utf8(text));
        ASSERT_EQ(chunks.size(), 2U);
        EXPECT_EQ(chunks[0], utf8(text.substr(0, 900)));
        EXPECT_TRUE(chunks[0].ends_with("\r\n"));
        EXPECT_EQ(chunks[1], utf8(text.substr(700)));
    }

    TEST(ChunkText, BlankTextsGiveNoChunks)
    {
        EXPECT_TRUE(chunk_text("").empty());
        EXPECT_TRUE(chunk_text(" \t\r\n\u3000\u00a0\u2028\u0085").empty());
        // A chunk that is kept is not trimmed: the white space around the letter must come back
        // with it.
        EXPECT_EQ(chunk_text("  a  \n"), std::vector<std::string> { "  a  \n" });
        // A zero-width space is not white space.
        EXPECT_EQ(chunk_text("\u200b"), std::vector<std::string> { "\u200b" });
    }

    TEST(ChunkText, EveryChunkRespectsTheSizeBounds)
    {
        // A longer text with separators sprinkled in: each chunk at most 1000 code points, all but the last at
        // least 701, every one after the first at least 201.
        std::u32string text = filler(20000);
        // The marks stand 413 apart and the look-back covers 300 positions, so a window finds one
        // mark at most and some find none. Both kinds of cut occur in one text.
        for (std::size_t i = 37; i < text.size(); i += 413)
            text[i] = (i % 3 == 0) ? U'.' : U'\n';
        const auto chunks = chunk_text(utf8(text));
        // A window advances by at most 800, so 20000 characters need at least 25 chunks. The check
        // keeps the loop below from passing on too few.
        ASSERT_GT(chunks.size(), 20U);
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const std::size_t n = utf8_code_points(chunks[i]);
            EXPECT_LE(n, 1000U);
            if (i + 1 < chunks.size()) {
                // The earliest cut is after position 700, which leaves 701 characters.
                EXPECT_GE(n, 701U);
            }
            if (i > 0) {
                // A further window exists only if text remains past the previous end, so it holds
                // the 200 shared characters and at least one new one.
                EXPECT_GE(n, 201U);
            }
        }
    }

    // The empty text counts as blank too. The zero-width space and the byte-order mark are
    // invisible but lack the White_Space property, so they count as text.
    TEST(BlankText, FollowsTheUnicodeWhiteSpaceProperty)
    {
        for (const char* blank :
            { "", " ", "\t\n\v\f\r", "\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000" })
            EXPECT_TRUE(is_blank_text(blank)) << blank;
        for (const char* text : { "a", "\u200b", "\ufeff", " . " })
            EXPECT_FALSE(is_blank_text(text)) << text;
    }

} // namespace
} // namespace kestrune
