#include "core/float_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace kestrune {

namespace {

    constexpr std::uint64_t POWERS_OF_TEN_U64[] = { 1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL,
        10000000ULL, 100000000ULL, 1000000000ULL, 10000000000ULL, 100000000000ULL, 1000000000000ULL, 10000000000000ULL,
        100000000000000ULL, 1000000000000000ULL, 10000000000000000ULL, 100000000000000000ULL, 1000000000000000000ULL,
        10000000000000000000ULL };

    // The shortest decimal that reads back as the float, the closest to it when there are several (an exact tie
    // to an even last digit): value = digits * 10^exponent. Worked out exactly in 128-bit integers for normal
    // floats from 2^-31 up to 2^25, where embeddings live (about twice as fast as the general conversion of the
    // standard library, which gives the same digits); false for the others.
    bool shortest_decimal(float value, std::uint64_t& digits, int& exponent)
    {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        const std::uint32_t biased = (bits >> 23) & 0xFF;
        const std::uint32_t fraction = bits & 0x7FFFFF;
        const int e2 = static_cast<int>(biased) - 127 - 23 - 2;
        if (biased == 0 || e2 >= 0 || e2 < -56)
            return false;
        const auto shift = static_cast<unsigned>(-e2);
        // The float and the halfway points to its neighbours, as multiples of 2^e2. Below a power of two the
        // lower neighbour is only half as far.
        const std::uint64_t m2 = (std::uint64_t { 1 } << 23) | fraction;
        const bool bounds_round_here = (m2 & 1) == 0; // a halfway point reads back as this float (ties to even)
        const std::uint64_t mv = 4 * m2;
        const std::uint64_t mp = mv + 2;
        const std::uint64_t mm = mv - (fraction != 0 || biased <= 1 ? 2 : 1);
        // Scaled by 10^k >= 10 * 2^shift, the interval is at least 30 units wide, so at least one digit goes.
        const unsigned k = shift * 30103 / 100000 + 2;
        if (k > 19)
            return false;
        __extension__ typedef unsigned __int128 U128;
        const std::uint64_t scale = POWERS_OF_TEN_U64[k];
        const U128 low_mask = (U128 { 1 } << shift) - 1;
        const U128 r = static_cast<U128>(mv) * scale;
        const U128 u = static_cast<U128>(mp) * scale;
        const U128 l = static_cast<U128>(mm) * scale;
        std::uint64_t n = static_cast<std::uint64_t>(r >> shift);
        std::uint64_t hi = static_cast<std::uint64_t>(u >> shift);
        std::uint64_t lo = static_cast<std::uint64_t>(l >> shift);
        const bool r_exact = (r & low_mask) == 0;
        // The integers strictly inside the interval, or also its ends when they read back as this float.
        if ((u & low_mask) == 0 && !bounds_round_here)
            --hi;
        if ((l & low_mask) != 0 || !bounds_round_here)
            ++lo;
        // The fewest digits: drop digits while a multiple of the next power of ten lies in [lo, hi]. The value's
        // dropped digits decide the rounding: the last one, and whether any below it (or a fraction) remains.
        unsigned j = 0;
        unsigned last = 0;
        bool below_nonzero = false;
        while ((lo + 9) / 10 <= hi / 10) {
            lo = (lo + 9) / 10;
            hi /= 10;
            below_nonzero = below_nonzero || last != 0;
            last = static_cast<unsigned>(n % 10);
            n /= 10;
            ++j;
        }
        // Among the multiples, the one closest to the value; an exact tie goes to the even one.
        const bool exact_half = last == 5 && !below_nonzero && r_exact;
        if (last > 5 || (last == 5 && !exact_half) || (exact_half && (n & 1) != 0))
            ++n;
        digits = std::clamp(n, lo, hi);
        exponent = static_cast<int>(j) - static_cast<int>(k);
        return true;
    }

    // The shortest digits by the standard library's conversion, from its scientific form "d.ddde±x".
    template <class Float> int library_digits(Float value, char* digits, int& exponent)
    {
        char sci[40];
        const auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
        int length = 0;
        const char* p = sci;
        for (; p < r.ptr && *p != 'e'; ++p)
            if (*p != '.')
                digits[length++] = *p;
        ++p;
        if (*p == '+')
            ++p;
        std::from_chars(p, r.ptr, exponent);
        return length;
    }

    // Where the plain layout ends: values from 10^(MIN_PLAIN - 1) up to below 10^MAX_PLAIN are written without
    // an exponent; the shorter type gives up on plain digits sooner, as its digits run out sooner.
    template <class Float> struct Layout;
    template <> struct Layout<float> {
        static constexpr int MIN_PLAIN = -5;
        static constexpr int MAX_PLAIN = 13;
    };
    template <> struct Layout<double> {
        static constexpr int MIN_PLAIN = -4;
        static constexpr int MAX_PLAIN = 16;
    };

    template <class Float> char* format(Float value, char* out)
    {
        if (std::signbit(value))
            *out++ = '-';
        value = std::fabs(value);
        if (value == Float(0)) {
            std::memcpy(out, "0.0", 3);
            return out + 3;
        }
        // Shortest round-trip digits and the decimal exponent of the first digit.
        char digits[24];
        int length = 0;
        int exponent = 0;
        std::uint64_t n = 0;
        int n_exponent = 0;
        if constexpr (std::is_same_v<Float, float>) {
            if (shortest_decimal(value, n, n_exponent)) {
                length = static_cast<int>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits);
                exponent = n_exponent + length - 1;
            }
        }
        if (length == 0)
            length = library_digits(value, digits, exponent);

        const int kk = exponent + 1; // 10^(kk-1) <= value < 10^kk
        const int k = kk - length;
        auto put_digits = [&out](const char* from, int count) {
            std::memcpy(out, from, static_cast<std::size_t>(count));
            out += count;
        };
        if (k >= 0 && kk <= Layout<Float>::MAX_PLAIN) {
            put_digits(digits, length);
            for (int i = 0; i < k; ++i)
                *out++ = '0';
            *out++ = '.';
            *out++ = '0';
        } else if (kk > 0 && kk <= Layout<Float>::MAX_PLAIN) {
            put_digits(digits, kk);
            *out++ = '.';
            put_digits(digits + kk, length - kk);
        } else if (kk >= Layout<Float>::MIN_PLAIN && kk <= 0) {
            *out++ = '0';
            *out++ = '.';
            for (int i = 0; i < -kk; ++i)
                *out++ = '0';
            put_digits(digits, length);
        } else {
            *out++ = digits[0];
            if (length > 1) {
                *out++ = '.';
                put_digits(digits + 1, length - 1);
            }
            *out++ = 'e';
            out = std::to_chars(out, out + 8, kk - 1).ptr;
        }
        return out;
    }

} // namespace

char* format_shortest(float value, char* out)
{
    return format(value, out);
}

char* format_shortest(double value, char* out)
{
    return format(value, out);
}

} // namespace kestrune
