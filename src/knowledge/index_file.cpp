#include "knowledge/index_file.hpp"

#include "core/json.hpp"
#include "core/os_error.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <new>
#include <sys/stat.h>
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
        const char* last = nullptr;
        bool negative = false;
        bool integer = true; // no fraction, no exponent
        std::uint64_t mantissa = 0; // the first 19 significant digits
        int significant = 0; // significant digits, all of them
        bool truncated = false; // more than 19 significant digits
        long long exponent = 0; // value = mantissa * 10^exponent (for the digits kept)
    };

    // Scans a number at [p, e). Answers the end of the token, or nullptr when the text is not a number. A
    // token that runs up to `e` may go on beyond it; the caller tells whether more input can follow.
    const char* scan_number(const char* p, const char* e, NumberToken& t)
    {
        t = NumberToken {};
        t.first = p;
        if (p < e && *p == '-') {
            t.negative = true;
            ++p;
        }
        if (p == e)
            return nullptr;
        auto take_digit = [&t](char c, bool fraction) {
            const auto d = static_cast<std::uint64_t>(c - '0');
            if (t.significant == 0 && d == 0) {
                if (fraction)
                    --t.exponent;
                return;
            }
            ++t.significant;
            if (t.significant <= 19) {
                t.mantissa = t.mantissa * 10 + d;
                if (fraction)
                    --t.exponent;
            } else {
                t.truncated = true;
                if (!fraction)
                    ++t.exponent;
            }
        };
        if (*p == '0') {
            ++p;
            if (p < e && is_digit(*p))
                return nullptr;
        } else if (is_digit(*p)) {
            while (p < e && is_digit(*p))
                take_digit(*p++, false);
        } else {
            return nullptr;
        }
        if (p < e && *p == '.') {
            t.integer = false;
            ++p;
            if (p == e || !is_digit(*p))
                return p == e ? e : nullptr;
            while (p < e && is_digit(*p))
                take_digit(*p++, true);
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
        t.last = p;
        return p;
    }

    // A token cut off by the end of the input can only be complete when it ends in a digit.
    bool ends_complete(const NumberToken& t)
    {
        return t.last != nullptr && is_digit(*(t.last - 1));
    }

    constexpr double POWERS_OF_TEN[] = { 1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14,
        1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22 };

    // The value of a number token as a 32-bit float: integers that fit 64 bits convert directly, every other
    // number is read as the nearest 64-bit float and narrowed. A magnitude beyond the 64-bit range is refused.
    bool number_value(const NumberToken& t, float& out)
    {
        if (t.mantissa == 0 && !t.truncated) {
            out = t.negative ? -0.0f : 0.0f;
            return true;
        }
        if (t.integer && !t.truncated) {
            if (!t.negative) {
                out = static_cast<float>(t.mantissa);
                return true;
            }
            // Rounding is symmetric, so this is the 64-bit signed integer's conversion.
            if (t.mantissa <= (std::uint64_t { 1 } << 63)) {
                out = -static_cast<float>(t.mantissa);
                return true;
            }
        }
        if (t.integer) {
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
        if (!t.truncated && t.mantissa <= (std::uint64_t { 1 } << 53) && t.exponent >= -22 && t.exponent <= 22) {
            // Both operands are exact doubles, so one rounding gives the correctly rounded value.
            const double m = static_cast<double>(t.mantissa);
            const double d = t.exponent >= 0 ? m * POWERS_OF_TEN[t.exponent] : m / POWERS_OF_TEN[-t.exponent];
            out = narrow_to_float(t.negative ? -d : d);
            return true;
        }
        double d = 0;
        const auto r = std::from_chars(t.first, t.last, d);
        if (r.ec == std::errc::result_out_of_range) {
            if (t.significant + t.exponent > 0)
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

    class IndexParser {
    public:
        explicit IndexParser(Input& in)
            : m_in(in)
        {
        }

        bool parse(RagIndexBuilder& builder)
        {
            if (!skip_space() || *m_in.pos() != '[')
                return false;
            m_in.skip(1);
            if (!skip_space())
                return false;
            if (*m_in.pos() == ']') {
                m_in.skip(1);
            } else {
                for (;;) {
                    if (!parse_entry(builder))
                        return false;
                    if (!skip_space())
                        return false;
                    const char c = *m_in.pos();
                    m_in.skip(1);
                    if (c == ']')
                        break;
                    if (c != ',')
                        return false;
                }
            }
            if (skip_space())
                return false; // something after the array
            if (!m_retry_sources.empty()) {
                for (std::size_t i = 0; i < builder.size(); ++i)
                    if (m_retry_sources.contains(builder.source(i)))
                        builder.set_mtime(i, MTIME_RETRY);
            }
            return true;
        }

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

        bool parse_entry(RagIndexBuilder& builder)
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
            commit(builder, mtime);
            return true;
        }

        void commit(RagIndexBuilder& builder, std::uint64_t mtime)
        {
            const bool finite = std::all_of(m_vector.begin(), m_vector.end(), [](float v) { return std::isfinite(v); });
            if (!finite) {
                m_retry_sources.insert(m_source);
                return;
            }
            builder.add(m_vector, m_text, m_source, mtime);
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

        static int hex_value(char c)
        {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            return -1;
        }

        bool read_hex4(const char* p, unsigned& out)
        {
            out = 0;
            for (int i = 0; i < 4; ++i) {
                const int h = hex_value(p[i]);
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

    Result<std::shared_ptr<const RagIndex>> parse_input(Input& in, std::size_t size_hint)
    {
        try {
            RagIndexBuilder builder;
            // Our own files hold about eleven bytes per component; the hint only saves moving pages later.
            if (size_hint > 0)
                builder.reserve(0, size_hint / 11, 0);
            IndexParser parser(in);
            const bool ok = parser.parse(builder);
            if (!in.io_error().empty())
                return fail(in.io_error());
            if (!ok)
                return fail(std::string(INVALID_INDEX));
            return builder.finish();
        } catch (const std::bad_alloc&) {
            return fail("out of memory");
        }
    }

    // ---------------------------------------------------------------------------------------------------------
    // Output: a fixed buffer handed to the sink whenever it fills.

    class Output {
    public:
        explicit Output(const FileSink& sink)
            : m_sink(sink)
            , m_buffer(BUFFER_SIZE)
        {
        }

        // Room for n more bytes (n at most the buffer's size).
        char* room(std::size_t n)
        {
            if (m_used + n > m_buffer.size())
                flush();
            return m_buffer.data() + m_used;
        }
        void commit(char* end) { m_used = static_cast<std::size_t>(end - m_buffer.data()); }
        void put(char c) { *room(1) = c, ++m_used; }
        void put(std::string_view s)
        {
            while (!s.empty()) {
                const std::size_t n = std::min(s.size(), BUFFER_SIZE / 2);
                std::memcpy(room(n), s.data(), n);
                m_used += n;
                s.remove_prefix(n);
            }
        }

        Status flush()
        {
            if (m_used > 0 && m_status)
                m_status = m_sink(std::string_view(m_buffer.data(), m_used));
            m_used = 0;
            return m_status;
        }
        bool ok() const { return m_status.has_value(); }

    private:
        static constexpr std::size_t BUFFER_SIZE = 1024 * 1024;
        const FileSink& m_sink;
        std::vector<char> m_buffer;
        std::size_t m_used = 0;
        Status m_status;
    };

    void write_string(Output& out, std::string_view text)
    {
        static constexpr char HEX[] = "0123456789abcdef";
        std::string repaired;
        if (!is_valid_utf8(text)) {
            repaired = utf8_lossy(text);
            text = repaired;
        }
        out.put('"');
        std::size_t run = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0x20 && c != '"' && c != '\\')
                continue;
            out.put(text.substr(run, i - run));
            run = i + 1;
            switch (c) {
            case '"':
                out.put("\\\"");
                break;
            case '\\':
                out.put("\\\\");
                break;
            case '\b':
                out.put("\\b");
                break;
            case '\f':
                out.put("\\f");
                break;
            case '\n':
                out.put("\\n");
                break;
            case '\r':
                out.put("\\r");
                break;
            case '\t':
                out.put("\\t");
                break;
            default: {
                const char escape[] = { '\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15] };
                out.put(std::string_view(escape, sizeof escape));
            }
            }
        }
        out.put(text.substr(run));
        out.put('"');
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
    // Shortest round-trip digits and the decimal exponent, from the scientific form "d.ddde±x".
    char sci[32];
    const auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    char digits[16];
    int length = 0;
    const char* p = sci;
    for (; p < r.ptr && *p != 'e'; ++p)
        if (*p != '.')
            digits[length++] = *p;
    int exponent = 0;
    ++p;
    if (*p == '+')
        ++p;
    std::from_chars(p, r.ptr, exponent);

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
    Input in(text);
    return parse_input(in, text.size());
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
    Input in(fd);
    auto index = parse_input(in, static_cast<std::size_t>(st.st_size));
    ::close(fd);
    return index;
}

Status write_index(const RagIndex& index, const FileSink& sink)
{
    Output out(sink);
    std::vector<float> vector;
    out.put('[');
    bool first_entry = true;
    for (std::size_t i = 0; i < index.size() && out.ok(); ++i) {
        vector.resize(index.dimensions(i));
        index.copy_vector(i, vector.data());
        if (!std::all_of(vector.begin(), vector.end(), [](float v) { return std::isfinite(v); }))
            continue;
        if (!first_entry)
            out.put(',');
        first_entry = false;
        out.put(R"({"vector":[)");
        for (std::size_t k = 0; k < vector.size(); ++k) {
            char* p = out.room(24);
            if (k > 0)
                *p++ = ',';
            out.commit(format_f32(vector[k], p));
        }
        out.put(R"(],"text":)");
        write_string(out, index.text(i));
        out.put(R"(,"source":)");
        write_string(out, index.source(i));
        out.put(R"(,"mtime":)");
        char* p = out.room(24);
        out.commit(std::to_chars(p, p + 24, index.mtime(i)).ptr);
        out.put('}');
    }
    out.put(']');
    return out.flush();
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
