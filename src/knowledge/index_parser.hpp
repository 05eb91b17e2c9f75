#pragma once

// The reader of the index file's entries, over an Input; the sequential and the parallel reading share it.

#include "core/json.hpp"
#include "core/json_string.hpp"
#include "knowledge/index_input.hpp"
#include "knowledge/index_numbers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace kestrune::index_detail {

inline bool is_space(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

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
        return commit(sink, mtime);
    }

    // A sink may refuse an entry (add() answering false), which ends the reading, and may want to hear of the
    // entries left out (drop(text)).
    bool commit(Sink& sink, std::uint64_t mtime)
    {
        const bool finite = std::all_of(m_vector.begin(), m_vector.end(), [](float v) { return std::isfinite(v); });
        if (!finite) {
            m_retry_sources.insert(m_source);
            if constexpr (requires { sink.drop(std::string_view()); })
                return sink.drop(m_text);
            return true;
        }
        if constexpr (std::is_same_v<decltype(sink.add(m_vector, m_text, m_source, mtime)), bool>) {
            return sink.add(m_vector, m_text, m_source, mtime);
        } else {
            sink.add(m_vector, m_text, m_source, mtime);
            return true;
        }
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

    // At the opening quote. The decoded text must be valid UTF-8 and free of raw control characters; escapes of
    // lone surrogates are refused.
    bool parse_string(std::string& out)
    {
        out.clear();
        m_in.skip(1);
        for (;;) {
            const bool final = m_in.exhausted();
            const JsonStringScan scan = lex_json_string(m_in.pos(), m_in.end(), out, final);
            if (scan.stop == JsonStringStop::Closed) {
                m_in.advance_to(scan.at);
                return true;
            }
            if (scan.stop != JsonStringStop::End || final)
                return false;
            // Cut off by the end of the buffered input: go on from there with more of it.
            m_in.advance_to(scan.at);
            m_in.ensure(m_in.available() + 16);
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

} // namespace kestrune::index_detail
