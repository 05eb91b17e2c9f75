#include "knowledge/index_file.hpp"

#include "core/json.hpp"
#include "core/os_error.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <span>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_set>

namespace kestrune {

namespace {

    constexpr std::string_view INVALID_INDEX = "invalid index file";

    // ---------------------------------------------------------------------------------------------------------
    // Input: either text in memory or a file read through a small buffer, so a large index is never held whole
    // as text next to its parsed form.

    class Input {
    public:
        explicit Input(std::string_view text)
            : m_pos(text.data())
            , m_end(text.data() + text.size())
        {
        }

        explicit Input(int fd)
            : m_fd(fd)
            , m_buffer(BUFFER_SIZE)
        {
            m_pos = m_end = m_buffer.data();
        }

        const char* pos() const { return m_pos; }
        const char* end() const { return m_end; }
        void advance_to(const char* p) { m_pos = p; }
        void skip(std::size_t n) { m_pos += n; }
        std::size_t available() const { return static_cast<std::size_t>(m_end - m_pos); }

        // Makes at least `n` bytes available, fewer only at the end of the input; answers how many there are.
        std::size_t ensure(std::size_t n)
        {
            if (available() >= n || m_fd < 0 || m_eof)
                return available();
            return refill(n);
        }

        // True when nothing can follow what is available.
        bool exhausted() const { return m_fd < 0 || m_eof; }

        const std::string& io_error() const { return m_io_error; }

    private:
        static constexpr std::size_t BUFFER_SIZE = 256 * 1024;

        std::size_t refill(std::size_t n)
        {
            const std::size_t kept = available();
            std::memmove(m_buffer.data(), m_pos, kept);
            m_pos = m_buffer.data();
            m_end = m_pos + kept;
            while (!m_eof && available() < n) {
                char* write_at = m_buffer.data() + available();
                const ssize_t got = ::read(m_fd, write_at, m_buffer.size() - available());
                if (got < 0) {
                    if (errno == EINTR)
                        continue;
                    m_io_error = last_os_error_text();
                    m_eof = true;
                } else if (got == 0) {
                    m_eof = true;
                } else {
                    m_end += got;
                }
            }
            return available();
        }

        const char* m_pos = nullptr;
        const char* m_end = nullptr;
        int m_fd = -1;
        bool m_eof = false;
        std::vector<char> m_buffer;
        std::string m_io_error;
    };

    bool is_digit(char c)
    {
        return c >= '0' && c <= '9';
    }
    bool is_space(char c)
    {
        return c == ' ' || c == '\n' || c == '\r' || c == '\t';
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
    bool eight_digits(std::uint64_t chunk)
    {
        return ((chunk & 0xF0F0F0F0F0F0F0F0) | (((chunk + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4))
            == 0x3333333333333333;
    }

    // The value of 8 ASCII digits (first digit in the lowest byte).
    std::uint64_t eight_digits_value(std::uint64_t chunk)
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
        const std::uint64_t not_digit
            = ((chunk - 0x3030303030303030) | (chunk + 0x4646464646464646)) & 0x8080808080808080;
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

    constexpr std::uint64_t INTEGER_POWERS_OF_TEN[] = { 1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000 };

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
    bool ends_complete(const NumberToken& t)
    {
        return t.last != nullptr && is_digit(*(t.last - 1));
    }

    // Where the number's first significant digit stands: a value in [10^(m-1), 10^m) gives m. Only asked for
    // numbers the 64-bit reading found out of range, to tell an overflow (m > 0) from an underflow.
    long long decimal_magnitude(const NumberToken& t)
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

    constexpr double POWERS_OF_TEN[] = { 1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14,
        1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22 };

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

    // ---------------------------------------------------------------------------------------------------------

    // Reads entries and hands each accepted one to a sink: add(vector, text, source, mtime).
    template <class Sink> class IndexParser {
    public:
        explicit IndexParser(Input& in)
            : m_in(in)
        {
        }

        // The whole file: white space, one array of entries, white space.
        bool parse_document(Sink& sink)
        {
            if (!skip_space() || *m_in.pos() != '[')
                return false;
            m_in.skip(1);
            if (!skip_space())
                return false;
            if (*m_in.pos() == ']') {
                m_in.skip(1);
                return !skip_space();
            }
            return parse_entries(sink, true);
        }

        // A run of entries separated by commas, from the start of an entry to the input's end. The last piece of
        // a file also holds the array's closing bracket and the white space after it; any other piece ends
        // right after an entry.
        bool parse_entries(Sink& sink, bool last)
        {
            for (;;) {
                if (!parse_entry(sink))
                    return false;
                if (!skip_space())
                    return !last;
                const char c = *m_in.pos();
                m_in.skip(1);
                if (c == ']')
                    return last && !skip_space();
                if (c != ',')
                    return false;
            }
        }

        // Files of entries whose vectors could not be kept; their other entries must get MTIME_RETRY.
        const std::unordered_set<std::string>& retry_sources() const { return m_retry_sources; }

    private:
        // Skips white space; false at the end of the input.
        bool skip_space()
        {
            for (;;) {
                if (m_in.ensure(1) == 0)
                    return false;
                const char* p = m_in.pos();
                const char* e = m_in.end();
                while (p < e && is_space(*p))
                    ++p;
                m_in.advance_to(p);
                if (p < e)
                    return true;
            }
        }

        bool expect(char c)
        {
            if (!skip_space() || *m_in.pos() != c)
                return false;
            m_in.skip(1);
            return true;
        }

        bool parse_entry(Sink& sink)
        {
            if (!skip_space())
                return false;
            std::uint64_t mtime = 0;
            if (*m_in.pos() == '{') {
                m_in.skip(1);
                bool seen[4] = { false, false, false, false };
                if (!skip_space() || *m_in.pos() == '}')
                    return false;
                for (;;) {
                    if (!skip_space() || *m_in.pos() != '"' || !parse_string(m_key) || !expect(':'))
                        return false;
                    int field = -1;
                    if (m_key == "vector")
                        field = 0;
                    else if (m_key == "text")
                        field = 1;
                    else if (m_key == "source")
                        field = 2;
                    else if (m_key == "mtime")
                        field = 3;
                    if (field >= 0) {
                        if (seen[field])
                            return false;
                        seen[field] = true;
                    }
                    bool ok = false;
                    switch (field) {
                    case 0:
                        ok = parse_vector();
                        break;
                    case 1:
                        ok = parse_string_value(m_text);
                        break;
                    case 2:
                        ok = parse_string_value(m_source);
                        break;
                    case 3:
                        ok = parse_mtime(mtime);
                        break;
                    default:
                        ok = skip_value(3);
                        break;
                    }
                    if (!ok || !skip_space())
                        return false;
                    const char c = *m_in.pos();
                    m_in.skip(1);
                    if (c == '}')
                        break;
                    if (c != ',')
                        return false;
                }
                if (!(seen[0] && seen[1] && seen[2] && seen[3]))
                    return false;
            } else if (*m_in.pos() == '[') {
                m_in.skip(1);
                if (!parse_vector() || !expect(',') || !parse_string_value(m_text) || !expect(',')
                    || !parse_string_value(m_source) || !expect(',') || !parse_mtime(mtime) || !expect(']'))
                    return false;
            } else {
                return false;
            }
            commit(sink, mtime);
            return true;
        }

        void commit(Sink& sink, std::uint64_t mtime)
        {
            const bool finite = std::all_of(m_vector.begin(), m_vector.end(), [](float v) { return std::isfinite(v); });
            if (!finite) {
                m_retry_sources.insert(m_source);
                return;
            }
            sink.add(m_vector, m_text, m_source, mtime);
        }

        // Scans one number, also when it runs past the buffered input.
        bool read_number(NumberToken& t)
        {
            m_in.ensure(64);
            const char* stop = scan_number(m_in.pos(), m_in.end(), t);
            if (stop == nullptr)
                return false;
            if (stop < m_in.end() || m_in.exhausted()) {
                if (stop == m_in.end() && !ends_complete(t))
                    return false;
                m_in.advance_to(stop);
                return true;
            }
            // A number longer than the look-ahead: gather it, then scan the gathered text.
            m_number.clear();
            for (;;) {
                if (m_in.ensure(1) == 0)
                    break;
                const char* p = m_in.pos();
                const char* e = m_in.end();
                const char* q = p;
                while (q < e && (is_digit(*q) || *q == '-' || *q == '+' || *q == '.' || *q == 'e' || *q == 'E'))
                    ++q;
                m_number.append(p, q);
                m_in.advance_to(q);
                if (q < e)
                    break;
            }
            const char* first = m_number.data();
            const char* last = first + m_number.size();
            stop = scan_number(first, last, t);
            return stop == last && ends_complete(t);
        }

        bool parse_vector()
        {
            if (!expect('['))
                return false;
            m_vector.clear();
            if (!skip_space())
                return false;
            if (*m_in.pos() == ']') {
                m_in.skip(1);
                return true;
            }
            NumberToken t;
            for (;;) {
                float value = 0;
                // The common case: a short number and its comma or bracket, well inside the buffered input.
                if (m_in.available() >= 64) {
                    const char* stop = scan_short_number(m_in.pos(), t);
                    if (stop != nullptr && stop < m_in.end() && (*stop == ',' || *stop == ']')) {
                        if (!number_value(t, value))
                            return false;
                        m_vector.push_back(value);
                        m_in.advance_to(stop + 1);
                        if (*stop == ']')
                            return true;
                        continue;
                    }
                }
                if (!skip_space() || !read_number(t) || !number_value(t, value))
                    return false;
                m_vector.push_back(value);
                if (m_in.available() == 0 || is_space(*m_in.pos())) {
                    if (!skip_space())
                        return false;
                }
                const char c = *m_in.pos();
                m_in.skip(1);
                if (c == ']')
                    return true;
                if (c != ',')
                    return false;
            }
        }

        bool parse_mtime(std::uint64_t& out)
        {
            NumberToken t;
            if (!skip_space() || !read_number(t) || !t.integer || t.negative)
                return false;
            const auto r = std::from_chars(t.first, t.last, out);
            return r.ec == std::errc() && r.ptr == t.last;
        }

        bool parse_string_value(std::string& out) { return skip_space() && *m_in.pos() == '"' && parse_string(out); }

        bool read_hex4(const char* p, unsigned& out)
        {
            out = 0;
            for (int i = 0; i < 4; ++i) {
                const int h = hex_digit_value(p[i]);
                if (h < 0)
                    return false;
                out = out * 16 + static_cast<unsigned>(h);
            }
            return true;
        }

        // At the opening quote. The decoded text must be valid UTF-8 and free of raw control characters; escapes
        // of lone surrogates are refused.
        bool parse_string(std::string& out)
        {
            out.clear();
            m_in.skip(1);
            for (;;) {
                if (m_in.ensure(1) == 0)
                    return false;
                const char* p = m_in.pos();
                const char* e = m_in.end();
                const char* run = p;
                while (p < e && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20)
                    ++p;
                out.append(run, p);
                m_in.advance_to(p);
                if (p == e)
                    continue;
                if (*p == '"') {
                    m_in.skip(1);
                    return is_valid_utf8(out);
                }
                if (*p != '\\')
                    return false; // a control character
                if (m_in.ensure(2) < 2)
                    return false;
                p = m_in.pos();
                switch (p[1]) {
                case '"':
                case '\\':
                case '/':
                    out += p[1];
                    m_in.skip(2);
                    continue;
                case 'b':
                    out += '\b';
                    m_in.skip(2);
                    continue;
                case 'f':
                    out += '\f';
                    m_in.skip(2);
                    continue;
                case 'n':
                    out += '\n';
                    m_in.skip(2);
                    continue;
                case 'r':
                    out += '\r';
                    m_in.skip(2);
                    continue;
                case 't':
                    out += '\t';
                    m_in.skip(2);
                    continue;
                case 'u':
                    break;
                default:
                    return false;
                }
                if (m_in.ensure(12) < 6)
                    return false;
                p = m_in.pos();
                unsigned unit = 0;
                if (!read_hex4(p + 2, unit))
                    return false;
                if (unit >= 0xDC00 && unit <= 0xDFFF)
                    return false;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    unsigned low = 0;
                    if (m_in.available() < 12 || p[6] != '\\' || p[7] != 'u' || !read_hex4(p + 8, low) || low < 0xDC00
                        || low > 0xDFFF)
                        return false;
                    append_utf8(out, static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
                    m_in.skip(12);
                } else {
                    append_utf8(out, static_cast<char32_t>(unit));
                    m_in.skip(6);
                }
            }
        }

        bool skip_literal(std::string_view word)
        {
            if (m_in.ensure(word.size()) < word.size() || std::memcmp(m_in.pos(), word.data(), word.size()) != 0)
                return false;
            m_in.skip(word.size());
            return true;
        }

        // Any JSON value, checked and dropped (the values of keys an entry does not have).
        bool skip_value(int depth)
        {
            if (depth > MAX_JSON_DEPTH || !skip_space())
                return false;
            const char c = *m_in.pos();
            switch (c) {
            case '"':
                return parse_string(m_scratch);
            case 't':
                return skip_literal("true");
            case 'f':
                return skip_literal("false");
            case 'n':
                return skip_literal("null");
            case '[': {
                m_in.skip(1);
                if (!skip_space())
                    return false;
                if (*m_in.pos() == ']') {
                    m_in.skip(1);
                    return true;
                }
                for (;;) {
                    if (!skip_value(depth + 1) || !skip_space())
                        return false;
                    const char d = *m_in.pos();
                    m_in.skip(1);
                    if (d == ']')
                        return true;
                    if (d != ',')
                        return false;
                }
            }
            case '{': {
                m_in.skip(1);
                if (!skip_space())
                    return false;
                if (*m_in.pos() == '}') {
                    m_in.skip(1);
                    return true;
                }
                for (;;) {
                    if (!skip_space() || *m_in.pos() != '"' || !parse_string(m_scratch) || !expect(':')
                        || !skip_value(depth + 1) || !skip_space())
                        return false;
                    const char d = *m_in.pos();
                    m_in.skip(1);
                    if (d == '}')
                        return true;
                    if (d != ',')
                        return false;
                }
            }
            default: {
                NumberToken t;
                return read_number(t);
            }
            }
        }

        Input& m_in;
        std::vector<float> m_vector;
        std::string m_text;
        std::string m_source;
        std::string m_key;
        std::string m_scratch;
        std::string m_number;
        std::unordered_set<std::string> m_retry_sources;
    };

    void mark_retries(RagIndexBuilder& builder, const std::unordered_set<std::string>& retry)
    {
        if (retry.empty())
            return;
        for (std::size_t i = 0; i < builder.size(); ++i)
            if (retry.contains(builder.source(i)))
                builder.set_mtime(i, MTIME_RETRY);
    }

    // Our own files hold about eleven bytes per component; the hint only saves moving pages later.
    void reserve_for(RagIndexBuilder& builder, std::size_t file_bytes)
    {
        builder.reserve(0, file_bytes / 11, 0);
    }

    Result<std::shared_ptr<const RagIndex>> parse_sequential(Input& in, std::size_t size_hint)
    {
        RagIndexBuilder builder;
        reserve_for(builder, size_hint);
        IndexParser<RagIndexBuilder> parser(in);
        const bool ok = parser.parse_document(builder);
        if (!in.io_error().empty())
            return fail(in.io_error());
        if (!ok)
            return fail(std::string(INVALID_INDEX));
        mark_retries(builder, parser.retry_sources());
        return builder.finish();
    }

    // -----------------------------------------------------------------------------------------------------------
    // Large files are read and written by a few threads at once: the index is read at start-up, before the
    // window serves anything, and written at the end of every indexing run.

    constexpr std::size_t PARALLEL_MIN_BYTES = 1 << 20;

    // Pieces small enough that the text and entries in flight stay a small part of the index (a few percent),
    // large enough that handing them out costs little.
    std::size_t piece_bytes_for(std::size_t total_bytes)
    {
        return std::clamp<std::size_t>(total_bytes / 128, 32 << 10, 512 << 10);
    }

    std::size_t thread_count()
    {
        const unsigned hardware = std::thread::hardware_concurrency();
        return std::clamp<std::size_t>(hardware, 1, 4);
    }

    // Runs jobs 0..count-1 on a few helper threads and the calling thread.
    class Workers {
    public:
        explicit Workers(std::size_t helpers)
        {
            for (std::size_t i = 0; i < helpers; ++i)
                m_threads.emplace_back([this] { serve(); });
        }
        Workers(const Workers&) = delete;
        Workers& operator=(const Workers&) = delete;
        ~Workers()
        {
            {
                std::lock_guard lock(m_mutex);
                m_stop = true;
            }
            m_wake.notify_all();
            for (std::thread& t : m_threads)
                t.join();
        }

        // Starts jobs 0..count-1 on the helpers and returns; the job must not throw.
        void start(std::size_t count, std::function<void(std::size_t)> job)
        {
            {
                std::lock_guard lock(m_mutex);
                m_stored_job = std::move(job);
                m_job = &m_stored_job;
                m_count = count;
                m_next = 0;
                m_done = 0;
                ++m_generation;
            }
            m_wake.notify_all();
        }

        // Waits until every job of the last start has finished.
        void wait()
        {
            std::unique_lock lock(m_mutex);
            m_finished.wait(lock, [this] { return m_done == m_count; });
            m_job = nullptr;
        }

        // Runs the jobs with the calling thread's help and returns when all have finished.
        void run(std::size_t count, std::function<void(std::size_t)> job)
        {
            start(count, std::move(job));
            work();
            wait();
        }

    private:
        void work()
        {
            for (;;) {
                const std::function<void(std::size_t)>* job = nullptr;
                std::size_t i = 0;
                {
                    std::lock_guard lock(m_mutex);
                    if (m_job == nullptr || m_next >= m_count)
                        return;
                    job = m_job;
                    i = m_next++;
                }
                (*job)(i);
                {
                    std::lock_guard lock(m_mutex);
                    ++m_done;
                }
                m_finished.notify_all();
            }
        }

        void serve()
        {
            std::uint64_t seen = 0;
            for (;;) {
                {
                    std::unique_lock lock(m_mutex);
                    m_wake.wait(lock, [&] { return m_stop || m_generation != seen; });
                    if (m_stop)
                        return;
                    seen = m_generation;
                }
                work();
            }
        }

        std::mutex m_mutex;
        std::condition_variable m_wake;
        std::condition_variable m_finished;
        std::vector<std::thread> m_threads;
        std::function<void(std::size_t)> m_stored_job;
        const std::function<void(std::size_t)>* m_job = nullptr;
        std::size_t m_count = 0;
        std::size_t m_next = 0;
        std::size_t m_done = 0;
        std::uint64_t m_generation = 0;
        bool m_stop = false;
    };

    // The entries of one piece of the file, as its thread read them.
    struct ParsedPiece {
        std::vector<float> floats;
        std::vector<std::uint32_t> dims;
        std::string chars;
        std::vector<std::size_t> text_ends;
        std::vector<std::string> sources;
        std::vector<std::uint32_t> source_of;
        std::vector<std::uint64_t> mtimes;
        std::unordered_set<std::string> retry;
        bool ok = false;

        void clear()
        {
            floats.clear();
            dims.clear();
            chars.clear();
            text_ends.clear();
            sources.clear();
            source_of.clear();
            mtimes.clear();
            retry.clear();
            ok = false;
        }

        void add(std::span<const float> vector, std::string_view text, std::string_view source, std::uint64_t mtime)
        {
            floats.insert(floats.end(), vector.begin(), vector.end());
            dims.push_back(static_cast<std::uint32_t>(vector.size()));
            chars.append(text);
            text_ends.push_back(chars.size());
            if (sources.empty() || sources.back() != source)
                sources.emplace_back(source);
            source_of.push_back(static_cast<std::uint32_t>(sources.size() - 1));
            mtimes.push_back(mtime);
        }

        void move_into(RagIndexBuilder& builder) const
        {
            const float* vector = floats.data();
            std::size_t text_start = 0;
            for (std::size_t i = 0; i < dims.size(); ++i) {
                builder.add(std::span<const float>(vector, dims[i]),
                    std::string_view(chars).substr(text_start, text_ends[i] - text_start), sources[source_of[i]],
                    mtimes[i]);
                vector += dims[i];
                text_start = text_ends[i];
            }
        }
    };

    // Where our own writer puts one entry after another; inside a string the quotation mark would be escaped, so
    // the text can only stand between two entries or inside the value of a key an entry does not have. A piece
    // cut at such a place does not read as a whole run of entries, and the file is then read in one piece.
    constexpr std::string_view BOUNDARY = R"(},{"vector":[)";
    constexpr std::string_view FIRST_ENTRY = R"([{"vector":[)";

    // Reads a file our own writer laid out, cut into pieces between entries, the pieces read side by side.
    // Answers nothing when the file is laid out otherwise, cannot be read, or a piece does not read whole: the
    // caller then reads it in one piece, which decides.
    std::shared_ptr<const RagIndex> parse_parallel(int fd, std::size_t file_bytes, std::size_t threads)
    {
        const std::size_t piece_bytes = piece_bytes_for(file_bytes);
        std::vector<char> buffer((threads + 2) * piece_bytes);
        std::size_t begin = 0;
        std::size_t end = 0;
        bool eof = false;
        auto fill = [&](std::size_t want) -> bool {
            if (begin > 0) {
                std::memmove(buffer.data(), buffer.data() + begin, end - begin);
                end -= begin;
                begin = 0;
            }
            if (buffer.size() < want)
                buffer.resize(want);
            while (!eof && end < want) {
                const ssize_t got = ::read(fd, buffer.data() + end, buffer.size() - end);
                if (got < 0) {
                    if (errno == EINTR)
                        continue;
                    return false;
                }
                if (got == 0)
                    eof = true;
                end += static_cast<std::size_t>(got);
            }
            return true;
        };

        if (!fill(FIRST_ENTRY.size()) || end < FIRST_ENTRY.size()
            || std::string_view(buffer.data(), FIRST_ENTRY.size()) != FIRST_ENTRY)
            return nullptr;
        begin = 1;

        // Pieces of one round are read by the helpers while this thread merges the previous round's entries
        // into the index and reads the file on.
        struct Round {
            std::vector<std::pair<std::size_t, std::size_t>> pieces;
            std::vector<ParsedPiece> parsed;
            bool last = false;
        };
        Round rounds[2];
        rounds[0].parsed.resize(threads);
        rounds[1].parsed.resize(threads);
        std::size_t want = (threads + 1) * piece_bytes;

        // Cuts the next round out of the buffered text; false when the file cannot be read.
        auto prepare = [&](Round& round) -> bool {
            for (;;) {
                if (!fill(want))
                    return false;
                round.pieces.clear();
                std::size_t start = begin;
                while (round.pieces.size() < threads && start + piece_bytes < end) {
                    const char* from = buffer.data() + start + piece_bytes;
                    const void* found = ::memmem(
                        from, static_cast<std::size_t>(buffer.data() + end - from), BOUNDARY.data(), BOUNDARY.size());
                    if (found == nullptr)
                        break;
                    const std::size_t split
                        = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.data()) + 2;
                    round.pieces.emplace_back(start, split - 1); // the comma between the entries belongs to neither
                    start = split;
                }
                round.last = false;
                if (eof && round.pieces.size() < threads) {
                    round.pieces.emplace_back(start, end);
                    round.last = true;
                } else if (round.pieces.empty()) {
                    want *= 2; // one entry longer than the buffer
                    continue;
                }
                begin = start;
                return true;
            }
        };
        Workers workers(threads);
        auto launch = [&](Round& round) {
            workers.start(round.pieces.size(), [&round, &buffer](std::size_t i) {
                ParsedPiece& piece = round.parsed[i];
                piece.clear();
                try {
                    const auto [first, last] = round.pieces[i];
                    Input in(std::string_view(buffer.data() + first, last - first));
                    IndexParser<ParsedPiece> parser(in);
                    piece.ok = parser.parse_entries(piece, round.last && i + 1 == round.pieces.size());
                    piece.retry = parser.retry_sources();
                } catch (...) {
                    piece.ok = false;
                }
            });
        };

        RagIndexBuilder builder;
        reserve_for(builder, file_bytes);
        std::unordered_set<std::string> retry;
        if (!prepare(rounds[0]))
            return nullptr;
        launch(rounds[0]);
        for (std::size_t r = 0;; ++r) {
            Round& done = rounds[r % 2];
            workers.wait();
            for (std::size_t i = 0; i < done.pieces.size(); ++i)
                if (!done.parsed[i].ok)
                    return nullptr;
            // The text of the finished round is no longer needed: the buffer takes the next one.
            if (!done.last) {
                if (!prepare(rounds[(r + 1) % 2]))
                    return nullptr;
                launch(rounds[(r + 1) % 2]);
            }
            for (std::size_t i = 0; i < done.pieces.size(); ++i) {
                done.parsed[i].move_into(builder);
                retry.insert(done.parsed[i].retry.begin(), done.parsed[i].retry.end());
            }
            if (done.last)
                break;
        }
        mark_retries(builder, retry);
        return builder.finish();
    }

    // -----------------------------------------------------------------------------------------------------------
    // Writing

    // Appends "," and the entry, unless its vector is not finite (such an entry could not be read back).
    void append_entry(std::string& out, const RagIndex& index, std::size_t i, std::vector<float>& vector)
    {
        vector.resize(index.dimensions(i));
        index.copy_vector(i, vector.data());
        if (!std::all_of(vector.begin(), vector.end(), [](float v) { return std::isfinite(v); }))
            return;
        out += R"(,{"vector":[)";
        const std::size_t at = out.size();
        out.resize(at + vector.size() * 18);
        char* p = out.data() + at;
        for (std::size_t k = 0; k < vector.size(); ++k) {
            if (k > 0)
                *p++ = ',';
            p = format_f32(vector[k], p);
        }
        out.resize(static_cast<std::size_t>(p - out.data()));
        out += R"(],"text":)";
        append_json_string(out, index.text(i));
        out += R"(,"source":)";
        append_json_string(out, index.source(i));
        out += R"(,"mtime":)";
        char digits[24];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, index.mtime(i)).ptr);
        out += '}';
    }

} // namespace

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

} // namespace

char* format_f32(float value, char* out)
{
    if (std::signbit(value))
        *out++ = '-';
    value = std::fabs(value);
    if (value == 0.0f) {
        std::memcpy(out, "0.0", 3);
        return out + 3;
    }
    // Shortest round-trip digits and the decimal exponent of the first digit.
    char digits[24];
    int length = 0;
    int exponent = 0;
    std::uint64_t n = 0;
    int n_exponent = 0;
    if (shortest_decimal(value, n, n_exponent)) {
        length = static_cast<int>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits);
        exponent = n_exponent + length - 1;
    } else {
        // From the standard library's scientific form "d.ddde±x".
        char sci[32];
        const auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
        const char* p = sci;
        for (; p < r.ptr && *p != 'e'; ++p)
            if (*p != '.')
                digits[length++] = *p;
        ++p;
        if (*p == '+')
            ++p;
        std::from_chars(p, r.ptr, exponent);
    }

    const int kk = exponent + 1; // 10^(kk-1) <= value < 10^kk
    const int k = kk - length;
    auto put_digits = [&out](const char* from, int count) {
        std::memcpy(out, from, static_cast<std::size_t>(count));
        out += count;
    };
    if (k >= 0 && kk <= 13) {
        put_digits(digits, length);
        for (int i = 0; i < k; ++i)
            *out++ = '0';
        *out++ = '.';
        *out++ = '0';
    } else if (kk > 0 && kk <= 13) {
        put_digits(digits, kk);
        *out++ = '.';
        put_digits(digits + kk, length - kk);
    } else if (kk > -6 && kk <= 0) {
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

Result<std::shared_ptr<const RagIndex>> parse_index_text(std::string_view text)
{
    try {
        Input in(text);
        return parse_sequential(in, text.size());
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    }
}

Result<std::shared_ptr<const RagIndex>> read_index_file(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(last_os_error_text());
    struct stat st { };
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        return fail(os_error_text(error));
    }
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const auto file_bytes = static_cast<std::size_t>(st.st_size);
    Result<std::shared_ptr<const RagIndex>> index = fail(std::string(INVALID_INDEX));
    try {
        const std::size_t threads = thread_count();
        std::shared_ptr<const RagIndex> fast;
        if (threads > 1 && file_bytes >= PARALLEL_MIN_BYTES) {
            fast = parse_parallel(fd, file_bytes, threads);
            if (!fast)
                (void)::lseek(fd, 0, SEEK_SET);
        }
        if (fast) {
            index = std::move(fast);
        } else {
            Input in(fd);
            index = parse_sequential(in, file_bytes);
        }
    } catch (const std::bad_alloc&) {
        index = fail("out of memory");
    } catch (const std::system_error& e) {
        index = fail(e.what()); // no thread could be started
    }
    ::close(fd);
    return index;
}

Status write_index(const RagIndex& index, const FileSink& sink)
{
    // Each piece starts every entry with a comma; the first one written opens the array instead.
    bool first = true;
    auto emit = [&](std::string& piece) -> Status {
        if (piece.empty())
            return {};
        if (first) {
            piece[0] = '[';
            first = false;
        }
        return sink(piece);
    };
    const std::size_t n = index.size();
    const std::size_t entry_bytes = n == 0 ? 1 : index.dimensions(0) * 12 + index.text(0).size() + 100;
    const std::size_t per_piece = std::max<std::size_t>(1, piece_bytes_for(n * entry_bytes) / entry_bytes);
    const std::size_t threads = thread_count();

    if (threads == 1 || n * entry_bytes < PARALLEL_MIN_BYTES) {
        std::string piece;
        std::vector<float> vector;
        for (std::size_t i = 0; i < n; i += per_piece) {
            piece.clear();
            for (std::size_t j = i; j < std::min(n, i + per_piece); ++j)
                append_entry(piece, index, j, vector);
            if (Status s = emit(piece); !s)
                return s;
        }
    } else {
        // The helpers format one round of pieces while this thread hands the previous round to the sink.
        Workers workers(threads);
        std::vector<std::string> pieces[2] = { std::vector<std::string>(threads), std::vector<std::string>(threads) };
        std::vector<std::vector<float>> vectors(threads);
        const std::size_t round_entries = threads * per_piece;
        auto launch = [&](std::size_t round) {
            workers.start(threads, [&, round](std::size_t t) {
                std::string& piece = pieces[round % 2][t];
                piece.clear();
                const std::size_t first_entry = round * round_entries + t * per_piece;
                for (std::size_t j = first_entry; j < std::min(n, first_entry + per_piece); ++j)
                    append_entry(piece, index, j, vectors[t]);
            });
        };
        const std::size_t rounds = (n + round_entries - 1) / round_entries;
        launch(0);
        for (std::size_t round = 0; round < rounds; ++round) {
            workers.wait();
            if (round + 1 < rounds)
                launch(round + 1);
            for (std::string& piece : pieces[round % 2]) {
                if (Status s = emit(piece); !s) {
                    workers.wait();
                    return s;
                }
            }
        }
    }
    if (first)
        return sink("[]");
    return sink("]");
}

std::string write_index_text(const RagIndex& index)
{
    std::string text;
    const FileSink sink = [&text](std::string_view bytes) -> Status {
        text.append(bytes);
        return {};
    };
    (void)write_index(index, sink);
    return text;
}

Status write_index_file(const std::filesystem::path& path, const RagIndex& index)
{
    return write_file_atomic_streamed(path, [&index](const FileSink& sink) { return write_index(index, sink); });
}

} // namespace kestrune
