#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

    struct LossyCase {
        std::string input;
        std::string expected;
        bool valid;
    };

    TEST(Utf8, ValidationAndLossyDecoding)
    {
        const LossyCase cases[] = {
            { "", "", true },
            { "plain ascii", "plain ascii", true },
            { "\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC", true }, // 日本
            { "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true }, // emoji, four bytes
            { "a\xFF"
              "b",
                "a\xEF\xBF\xBD"
                "b",
                false }, // a byte that never starts a sequence
            { "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false }, // overlong "/" is two errors
            { "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false }, // encoded surrogate
            { "\xE6\x97", "\xEF\xBF\xBD", false }, // truncated sequence is one error
            { "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false }, // above U+10FFFF
            { "\xE6\x97"
              "x",
                "\xEF\xBF\xBD"
                "x",
                false },
            // Long ASCII runs are skipped a word at a time: what follows one at every offset is still checked.
            { "exactly8\xE6\x97\xA5 and more ascii", "exactly8\xE6\x97\xA5 and more ascii", true },
            { "seventeen bytes..\xFF", "seventeen bytes..\xEF\xBF\xBD", false },
            { "ascii run of 15\xE6\x97", "ascii run of 15\xEF\xBF\xBD", false },
            { "0123456\xC0\xAF"
              "01234567",
                "0123456\xEF\xBF\xBD\xEF\xBF\xBD"
                "01234567",
                false },
        };
        for (const auto& c : cases) {
            EXPECT_EQ(is_valid_utf8(c.input), c.valid) << c.input;
            EXPECT_EQ(utf8_lossy(c.input), c.expected) << c.input;
        }
    }

    TEST(Utf8, CountsCodePointsAndEncodes)
    {
        EXPECT_EQ(utf8_code_points("a\xE6\x97\xA5\xF0\x9F\x98\x80"), 3U);
        std::string out;
        for (char32_t cp : { U'A', U'\u00E9', U'\u65E5', U'\U0001F600' })
            append_utf8(out, cp);
        EXPECT_EQ(out, "A\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80");
    }

    TEST(Utf8, PrefixesEndOnWholeCharacters)
    {
        struct Case {
            std::string_view text;
            std::size_t count;
            std::size_t bytes;
        };
        const Case cases[] = {
            { "", 3, 0 }, { "abc", 0, 0 }, { "abc", 2, 2 }, { "abc", 5, 3 },
            { "a\xE6\x97\xA5\xF0\x9F\x98\x80z", 2, 4 }, // never inside the four bytes of the emoji
            { "a\xE6\x97\xA5\xF0\x9F\x98\x80z", 3, 8 },
            { "\xFF\xFEz", 2, 2 }, // bytes that begin no character count one each
            { "a\xE6\x97", 2, 2 }, // so do the bytes of a character cut off at the end
        };
        for (const auto& c : cases)
            EXPECT_EQ(utf8_prefix_bytes(c.text, c.count), c.bytes) << c.text << " / " << c.count;
    }

} // namespace
} // namespace kestrune
