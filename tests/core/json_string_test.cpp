#include "core/json_string.hpp"

#include <gtest/gtest.h>
#include <string>

namespace kestrune {
namespace {

    // A reader of a stream meets the end of its buffer anywhere in a string. Whatever the cut, stopping there and
    // going on from where the lexer said must decode the same text, or refuse it the same way, as one call over
    // the whole: an escape or UTF-8 sequence cut in two is neither judged early nor split.
    TEST(JsonStringLexer, CutAnywhereDecodesAsWhole)
    {
        struct Case {
            const char* name;
            std::string contents; // after the opening quote
            JsonStringStop stop;
            std::string decoded; // when Closed
        };
        const Case cases[] = {
            { "plain and long", "abcdefghijklmnopqrstuvwxyz0123456789\"", JsonStringStop::Closed,
                "abcdefghijklmnopqrstuvwxyz0123456789" },
            { "every short escape", "\\\"\\\\\\/\\b\\f\\n\\r\\t\"", JsonStringStop::Closed, "\"\\/\b\f\n\r\t" },
            { "unicode escapes", "x\\u00e9\\u20AC\\ud83d\\ude00y\"", JsonStringStop::Closed,
                "x\u00e9\u20ac\U0001F600y" },
            { "raw multi-byte text", "\u00e9\u20ac\U0001F600 and more\"", JsonStringStop::Closed,
                "\u00e9\u20ac\U0001F600 and more" },
            { "lone high surrogate", "ab\\ud800cd\"", JsonStringStop::LoneSurrogate, "" },
            { "high surrogate and a letter", "ab\\ud800\\u0041\"", JsonStringStop::LoneSurrogate, "" },
            { "lone low surrogate", "ab\\udc00\"", JsonStringStop::LoneSurrogate, "" },
            { "bad hex digit", "ab\\u12x4\"", JsonStringStop::InvalidEscape, "" },
            { "unknown escape", "ab\\q\"", JsonStringStop::InvalidEscape, "" },
            { "control character", "ab\x01\"", JsonStringStop::ControlCharacter, "" },
            { "encoded surrogate", "ab\xED\xA0\x80\"", JsonStringStop::InvalidUtf8, "" },
            { "truncated sequence before the quote", "ab\xE2\x82\"", JsonStringStop::InvalidUtf8, "" },
            { "no closing quote", "abc\\u00e9", JsonStringStop::End, "" },
            { "high surrogate at the very end", "abc\\ud800", JsonStringStop::LoneSurrogate, "" },
        };
        for (const Case& c : cases) {
            const char* begin = c.contents.data();
            const char* end = begin + c.contents.size();
            std::string whole;
            const JsonStringScan expected = lex_json_string(begin, end, whole, true);
            ASSERT_EQ(expected.stop, c.stop) << c.name;
            if (c.stop == JsonStringStop::Closed) {
                EXPECT_EQ(whole, c.decoded) << c.name;
                EXPECT_EQ(expected.at, end) << c.name;
            }
            for (std::size_t cut = 0; cut <= c.contents.size(); ++cut) {
                std::string out;
                JsonStringScan scan = lex_json_string(begin, begin + cut, out, false);
                if (scan.stop == JsonStringStop::End)
                    scan = lex_json_string(scan.at, end, out, true);
                EXPECT_EQ(scan.stop, expected.stop) << c.name << ", cut at " << cut;
                EXPECT_EQ(scan.at, expected.at) << c.name << ", cut at " << cut;
                if (expected.stop == JsonStringStop::Closed) {
                    EXPECT_EQ(out, whole) << c.name << ", cut at " << cut;
                }
            }
        }
    }

} // namespace
} // namespace kestrune
