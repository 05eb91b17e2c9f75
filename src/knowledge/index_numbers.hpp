#pragma once

// The numbers of an index file: the vectors' components, read as 32-bit floats straight from their text.

#include "knowledge/rag_index.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace kestrune::index_detail {

inline bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}
// A JSON number as scanned: its grammar is checked, its value not yet computed.
struct NumberToken {
    const char* first = nullptr;
    const char* last = nullptr; // set once the whole token has been seen
    bool negative = false;
    bool integer = true; // no fraction, no exponent
    std::size_t digits = 0; // digits of the integer and fraction parts, leading zeros included
    std::uint64_t mantissa = 0; // those digits as one number; exact when there are at most 19
    long long exponent = 0; // value = mantissa * 10^exponent
};

// True when the 8 bytes are all ASCII digits.
inline bool eight_digits(std::uint64_t chunk)
{
    return ((chunk & 0xF0F0F0F0F0F0F0F0) | (((chunk + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4))
        == 0x3333333333333333;
}

// The value of 8 ASCII digits (first digit in the lowest byte).
inline std::uint64_t eight_digits_value(std::uint64_t chunk)
{
    chunk -= 0x3030303030303030;
    chunk = (chunk * 10) + (chunk >> 8);
    chunk = (((chunk & 0x000000FF000000FF) * 0x000F424000000064)
                + (((chunk >> 16) & 0x000000FF000000FF) * 0x0000271000000001))
        >> 32;
    return chunk;
}

// Scans a number at [p, e). Answers the end of the token, or nullptr when the text is not a number. A token
// that runs up to `e` may go on beyond it (t.last stays unset when it cannot end there); the caller tells
// whether more input can follow.
[[gnu::always_inline]] inline const char* scan_number(const char* p, const char* e, NumberToken& t)
{
    t.first = p;
    t.last = nullptr;
    t.negative = false;
    t.integer = true;
    t.exponent = 0;
    if (p < e && *p == '-') {
        t.negative = true;
        ++p;
    }
    if (p == e)
        return nullptr;
    const char* int_start = p;
    std::uint64_t m = 0;
    if (*p == '0') {
        ++p;
        if (p < e && is_digit(*p))
            return nullptr;
    } else {
        while (p < e && is_digit(*p))
            m = m * 10 + static_cast<std::uint64_t>(*p++ - '0');
        if (p == int_start)
            return nullptr;
    }
    std::size_t digits = static_cast<std::size_t>(p - int_start);
    if (p < e && *p == '.') {
        t.integer = false;
        ++p;
        const char* frac_start = p;
        while (e - p >= 8) {
            std::uint64_t chunk = 0;
            std::memcpy(&chunk, p, sizeof chunk);
            if (!eight_digits(chunk))
                break;
            m = m * 100'000'000 + eight_digits_value(chunk);
            p += 8;
        }
        while (p < e && is_digit(*p))
            m = m * 10 + static_cast<std::uint64_t>(*p++ - '0');
        const auto frac_digits = static_cast<std::size_t>(p - frac_start);
        if (frac_digits == 0)
            return p == e ? e : nullptr;
        digits += frac_digits;
        t.exponent = -static_cast<long long>(frac_digits);
    }
    if (p < e && (*p == 'e' || *p == 'E')) {
        t.integer = false;
        ++p;
        bool negative_exponent = false;
        if (p < e && (*p == '+' || *p == '-')) {
            negative_exponent = *p == '-';
            ++p;
        }
        if (p == e || !is_digit(*p))
            return p == e ? e : nullptr;
        long long exponent = 0;
        while (p < e && is_digit(*p)) {
            if (exponent < 1'000'000'000)
                exponent = exponent * 10 + (*p - '0');
            ++p;
        }
        t.exponent += negative_exponent ? -exponent : exponent;
    }
    t.digits = digits;
    t.mantissa = m;
    t.last = p;
    return p;
}

// How many ASCII digits the 8 bytes at p begin with.
[[gnu::always_inline]] inline unsigned digit_run(const char* p)
{
    std::uint64_t chunk = 0;
    std::memcpy(&chunk, p, sizeof chunk);
    // A byte's high bit is set below '0' (the subtraction borrows) and above '9' (the addition carries);
    // a borrow or carry only reaches bytes after the first such byte.
    const std::uint64_t not_digit = ((chunk - 0x3030303030303030) | (chunk + 0x4646464646464646)) & 0x8080808080808080;
    return not_digit == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(not_digit)) / 8;
}

// The value of the first n (0 to 8) digits at p, which has 8 readable bytes.
[[gnu::always_inline]] inline std::uint64_t digits_value(const char* p, unsigned n)
{
    std::uint64_t chunk = 0;
    std::memcpy(&chunk, p, sizeof chunk);
    // Keep the n digits, moved up, with '0's below them (two shifts, as one of 64 bits is undefined).
    const unsigned half = 32 - 4 * n;
    chunk = (chunk << half << half) | (std::uint64_t { 0x3030303030303030 } >> (4 * n) >> (4 * n));
    return eight_digits_value(chunk);
}

inline constexpr std::uint64_t INTEGER_POWERS_OF_TEN[]
    = { 1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000 };

// scan_number for the common short forms ("-0.42438623", "17", "3.5"), with few branches, when at least 64
// bytes can be read at p. Answers nullptr for anything else (exponents, long digit runs, malformed text),
// which the general scanner then reads.
[[gnu::always_inline]] inline const char* scan_short_number(const char* p, NumberToken& t)
{
    t.first = p;
    t.negative = *p == '-';
    p += t.negative ? 1 : 0;
    const unsigned int_digits = digit_run(p);
    if (int_digits == 0 || int_digits == 8 || (*p == '0' && int_digits > 1))
        return nullptr;
    std::uint64_t m = digits_value(p, int_digits);
    p += int_digits;
    std::size_t digits = int_digits;
    t.integer = *p != '.';
    t.exponent = 0;
    if (!t.integer) {
        ++p;
        const unsigned first_run = digit_run(p);
        if (first_run == 0)
            return nullptr;
        m = m * INTEGER_POWERS_OF_TEN[first_run] + digits_value(p, first_run);
        p += first_run;
        // A second run is empty unless the first took all 8 bytes.
        const unsigned second_run = digit_run(p);
        if (second_run == 8)
            return nullptr;
        m = m * INTEGER_POWERS_OF_TEN[second_run] + digits_value(p, second_run);
        p += second_run;
        digits += first_run + second_run;
        t.exponent = -static_cast<long long>(first_run + second_run);
    }
    if (*p == 'e' || *p == 'E')
        return nullptr;
    t.digits = digits;
    t.mantissa = m;
    t.last = p;
    return p;
}

// A token cut off by the end of the input can only be complete when it ends in a digit.
inline bool ends_complete(const NumberToken& t)
{
    return t.last != nullptr && is_digit(*(t.last - 1));
}

// Where the number's first significant digit stands: a value in [10^(m-1), 10^m) gives m. Only asked for
// numbers the 64-bit reading found out of range, to tell an overflow (m > 0) from an underflow.
inline long long decimal_magnitude(const NumberToken& t)
{
    const char* p = t.first + (t.negative ? 1 : 0);
    const char* int_end = p;
    while (int_end < t.last && is_digit(*int_end))
        ++int_end;
    long long magnitude = 0;
    if (int_end - p != 1 || *p != '0') {
        magnitude = int_end - p;
    } else if (int_end < t.last && *int_end == '.') {
        const char* q = int_end + 1;
        while (q < t.last && *q == '0')
            ++q;
        magnitude = -(q - int_end - 1);
    }
    const char* e = std::find_if(p, t.last, [](char c) { return c == 'e' || c == 'E'; });
    if (e == t.last)
        return magnitude;
    const bool negative = e[1] == '-';
    long long exponent = 0;
    for (const char* q = e + 1; q < t.last; ++q)
        if (is_digit(*q) && exponent < 1'000'000'000)
            exponent = exponent * 10 + (*q - '0');
    return magnitude + (negative ? -exponent : exponent);
}

inline constexpr double POWERS_OF_TEN[] = { 1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13,
    1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22 };

// The value of a number token as a 32-bit float: integers that fit 64 bits convert directly, every other
// number is read as the nearest 64-bit float and narrowed. A magnitude beyond the 64-bit range is refused.
[[gnu::always_inline]] inline bool number_value(const NumberToken& t, float& out)
{
    if (t.digits <= 19) {
        if (t.mantissa == 0) {
            out = t.negative ? -0.0f : 0.0f;
            return true;
        }
        if (t.integer) {
            if (!t.negative) {
                out = static_cast<float>(t.mantissa);
                return true;
            }
            // Rounding is symmetric, so this is the 64-bit signed integer's conversion.
            if (t.mantissa <= (std::uint64_t { 1 } << 63)) {
                out = -static_cast<float>(t.mantissa);
                return true;
            }
        } else if (t.mantissa <= (std::uint64_t { 1 } << 53) && t.exponent >= -22 && t.exponent <= 22) {
            // Both operands are exact doubles, so one rounding gives the correctly rounded value.
            const double m = static_cast<double>(t.mantissa);
            const double d = t.exponent >= 0 ? m * POWERS_OF_TEN[t.exponent] : m / POWERS_OF_TEN[-t.exponent];
            out = narrow_to_float(t.negative ? -d : d);
            return true;
        }
    } else if (t.integer) {
        // 20 digits or more: still an integer when it fits 64 bits.
        if (!t.negative) {
            std::uint64_t n = 0;
            if (auto r = std::from_chars(t.first, t.last, n); r.ec == std::errc() && r.ptr == t.last) {
                out = static_cast<float>(n);
                return true;
            }
        } else {
            std::int64_t n = 0;
            if (auto r = std::from_chars(t.first, t.last, n); r.ec == std::errc() && r.ptr == t.last) {
                out = static_cast<float>(n);
                return true;
            }
        }
    }
    double d = 0;
    const auto r = std::from_chars(t.first, t.last, d);
    if (r.ec == std::errc::result_out_of_range) {
        if (decimal_magnitude(t) > 0)
            return false; // beyond the 64-bit range
        out = t.negative ? -0.0f : 0.0f;
        return true;
    }
    if (r.ec != std::errc() || r.ptr != t.last)
        return false;
    out = narrow_to_float(d);
    return true;
}

} // namespace kestrune::index_detail
