/*
 * Pins down the text that format_shortest gives for 32-bit and 64-bit floating-point numbers: the
 * fewest digits that still identify the value, plain or with an exponent depending on its size.
 * Fixed tables cover the limits between the two layouts. For floats, a second formatter built on
 * std::to_chars gives the expected text for a large set of values, so the two must agree on digits
 * and layout alike.
 */
#include "core/float_text.hpp"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kestrune {
namespace {

    TEST(FloatText, ShortestFloatForms)
    {
        // The neighbouring pairs mark the switch of layout: 1e12 is written out while 1e13 takes
        // an exponent, and 1e-6 is written out while 1e-7 is not. Plain whole numbers keep ".0".
        const std::pair<float, const char*> cases[] = {
            { 1.0f, "1.0" },
            { 0.0f, "0.0" },
            { -0.0f, "-0.0" },
            { 0.1f, "0.1" },
            { 0.8f, "0.8" },
            { -2.5f, "-2.5" },
            { 16777216.0f, "16777216.0" },
            { 1e12f, "1000000000000.0" },
            { 1e13f, "1e13" },
            { 1.5e13f, "1.5e13" },
            { 1e-6f, "0.000001" },
            { -1.25e-6f, "-0.00000125" },
            { 1e-7f, "1e-7" },
            { 1.5e-7f, "1.5e-7" },
            { FLT_MAX, "3.4028235e38" },
            { FLT_MIN, "1.1754944e-38" },
            { std::numeric_limits<float>::denorm_min(), "1e-45" },
            { 0.3f, "0.3" },
            { 123456.79f, "123456.79" },
        };
        for (const auto& [value, text] : cases) {
            char buffer[SHORTEST_FLOAT32_MAX_CHARS];
            // The string is built from the returned length, so the buffer needs no terminating
            // null.
            EXPECT_EQ(std::string(buffer, format_shortest(value, buffer)), text) << text;
        }
    }

    // What the standard library's shortest conversion gives, laid out as 32-bit floats are written.
    std::string reference_float_text(float value)
    {
        // signbit also sees the sign of -0.0f, which a comparison with zero would miss.
        std::string out = std::signbit(value) ? "-" : "";
        value = std::fabs(value);
        if (value == 0.0f)
            return out + "0.0";
        char sci[32];
        const auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
        const std::string text(sci, r.ptr);
        const std::size_t e = text.find('e');
        std::string digits = text.substr(0, e);
        std::erase(digits, '.');
        // kk is the number of digits before the decimal point. For 123456.79 the text is
        // "1.2345679e+05", so the digits are "12345679" and kk is 6.
        const int kk = std::stoi(text.substr(e + 1)) + 1;
        const int length = static_cast<int>(digits.size());
        // The point falls at or after the last digit: 1e12 has the digit "1" and kk 13, so 12
        // zeros and ".0" follow.
        if (kk - length >= 0 && kk <= 13)
            return out + digits + std::string(static_cast<std::size_t>(kk - length), '0') + ".0";
        // The point falls among the digits: with kk 6, "12345679" becomes "123456.79".
        if (kk > 0 && kk <= 13)
            return out + digits.substr(0, static_cast<std::size_t>(kk)) + "."
                + digits.substr(static_cast<std::size_t>(kk));
        // For 1e-6, kk is -5 and five zeros follow the point; 1e-7 has kk -6 and drops through to
        // the exponent.
        if (kk > -6 && kk <= 0)
            return out + "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
        // A single digit takes no point, so 1e13 stays "1e13" and 1.5e13 gets "1.5e13".
        return out + digits.substr(0, 1) + (length > 1 ? "." + digits.substr(1) : "") + "e" + std::to_string(kk - 1);
    }

    TEST(FloatText, FloatsTakeTheShortestClosestDigits)
    {
        // Random bit patterns over the whole range, and every power of two with its neighbours, where the gap
        // below is half the gap above.
        std::mt19937 random(17);
        std::vector<float> values;
        for (int i = 0; i < 300'000; ++i) {
            const auto bits = static_cast<std::uint32_t>(random());
            float f = 0;
            std::memcpy(&f, &bits, sizeof f);
            // Random bits also form infinities and NaNs, for which the reference has no layout.
            if (std::isfinite(f))
                values.push_back(f);
        }
        // From 2^-149, the smallest positive float, to 2^127, the largest power of two a float
        // holds.
        for (int e = -149; e < 128; ++e) {
            const float p = std::ldexp(1.0f, e);
            values.insert(values.end(), { p, std::nextafter(p, 0.0f), std::nextafter(p, 1e30f) });
        }
        for (float f : values) {
            char buffer[SHORTEST_FLOAT32_MAX_CHARS];
            // Hexadecimal output shows the exact value that failed, without rounding.
            ASSERT_EQ(std::string(buffer, format_shortest(f, buffer)), reference_float_text(f)) << std::hexfloat << f;
        }
    }

    TEST(FloatText, DoublesGiveUpPlainDigitsLaterThanFloats)
    {
        // Doubles stay plain up to 1e15 and down to 1e-5, while floats stop at 1e12 but still
        // write 1e-6 out.
        const std::pair<double, const char*> cases[] = {
            { 1e15, "1000000000000000.0" },
            { 1e16, "1e16" },
            { 1e-5, "0.00001" },
            { 1e-6, "1e-6" },
            { -1.5e300, "-1.5e300" },
            { 0.1, "0.1" },
            { DBL_MAX, "1.7976931348623157e308" },
            { std::numeric_limits<double>::denorm_min(), "5e-324" },
            { -0.0, "-0.0" },
        };
        for (const auto& [value, text] : cases) {
            char buffer[SHORTEST_FLOAT_MAX_CHARS];
            EXPECT_EQ(std::string(buffer, format_shortest(value, buffer)), text) << text;
        }
    }

} // namespace
} // namespace kestrune
