/*
 * Turns JSON text into values, gives two in-memory forms one reading interface, and writes values
 * back as text. The parser makes one pass with a shared cursor, descending into nested values and
 * storing results through the overloaded setters; the first failure stops the pass and travels up
 * as a message with its line and column. JsonView answers from a JsonNode or from an nlohmann
 * value, and the typed readers test its kind before they take a value or build an error.
 * JsonWriter appends to one buffer and keeps a stack of item counts to place commas and line
 * breaks. Its begin and end calls must pair up, and inside an object a key must come before its
 * value.
 */
#include "core/json.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace kestrune {

namespace {

    // -----------------------------------------------------------------------------------------------------------
    // The reader. One parser fills either our order-keeping tree or a free nlohmann value.

    void set_null(JsonNode& out)
    {
        // Only the tag changes here. The JsonNode setters write the tag and at most one payload
        // field, so a reader has to look at kind before it trusts a payload.
        out.kind = JsonKind::Null;
    }
    void set_null(nlohmann::json& out)
    {
        out = nullptr;
    }
    void set_boolean(JsonNode& out, bool b)
    {
        out.kind = JsonKind::Boolean;
        out.boolean = b;
    }
    void set_boolean(nlohmann::json& out, bool b)
    {
        out = b;
    }
    void set_unsigned(JsonNode& out, std::uint64_t n)
    {
        out.kind = JsonKind::Unsigned;
        out.unsigned_number = n;
    }
    void set_unsigned(nlohmann::json& out, std::uint64_t n)
    {
        // Assigning an unsigned 64-bit integer makes nlohmann store number_unsigned, while the
        // signed overload gives number_integer. kind_of relies on that difference to report the
        // same kind as the tree form would.
        out = n;
    }
    void set_signed(JsonNode& out, std::int64_t n)
    {
        out.kind = JsonKind::Signed;
        out.signed_number = n;
    }
    void set_signed(nlohmann::json& out, std::int64_t n)
    {
        out = n;
    }
    void set_float(JsonNode& out, double d)
    {
        out.kind = JsonKind::Float;
        out.float_number = d;
    }
    void set_float(nlohmann::json& out, double d)
    {
        out = d;
    }
    void set_string(JsonNode& out, std::string&& s)
    {
        out.kind = JsonKind::String;
        out.string = std::move(s);
    }
    void set_string(nlohmann::json& out, std::string&& s)
    {
        out = std::move(s);
    }

    // These are the four blanks the JSON grammar allows. A locale-aware test such as isspace would
    // also let through vertical tabs and form feeds.
    bool is_blank(char c)
    {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    }
    bool is_digit(char c)
    {
        return c >= '0' && c <= '9';
    }

    // Recursive descent over a borrowed view, so the text must outlive the parser. A method that
    // reads one item starts with m_pos on its first byte and, on success, leaves it just behind
    // the last one. On failure m_pos mostly stays at the offending byte, which is where error()
    // takes its position from. The depth is not restored after a failure, so use one parser for
    // one text.
    class Parser {
    public:
        explicit Parser(std::string_view text)
            : m_text(text)
        {
        }

        template <class Out> Status parse_document(Out& out)
        {
            skip_blanks();
            if (Status s = parse_value(out); !s)
                return s;
            skip_blanks();
            // Without this test a text such as "1 2" would be accepted as 1 and the rest silently
            // dropped.
            if (m_pos < m_text.size())
                return error("trailing characters");
            return {};
        }

    private:
        // "<message> at line L column C": lines count from 1, columns count the bytes of the line up to and
        // including the offending one (0 at the start of an empty line or an empty text).
        std::unexpected<std::string> error(std::string_view message) const { return error_at(message, m_pos); }

        std::unexpected<std::string> error_at(std::string_view message, std::size_t pos) const
        {
            std::size_t line = 1;
            std::size_t column = 0;
            // At the end of the text pos equals the size, so the bound is clamped and the position
            // reported is that of the last byte.
            const std::size_t end = std::min(pos + 1, m_text.size());
            for (std::size_t i = 0; i < end; ++i) {
                if (m_text[i] == '\n') {
                    ++line;
                    column = 0;
                } else {
                    ++column;
                }
            }
            return fail(
                std::string(message) + " at line " + std::to_string(line) + " column " + std::to_string(column));
        }

        // peek() does no bounds check of its own, so at_end() has to be tested before it.
        bool at_end() const { return m_pos >= m_text.size(); }
        char peek() const { return m_text[m_pos]; }

        void skip_blanks()
        {
            while (!at_end() && is_blank(peek()))
                ++m_pos;
        }

        // The first byte alone decides which kind of value follows, so nothing is ever read twice.
        // Callers skip blanks beforehand; a blank here would end in "expected value", as would a
        // leading "+" or ".".
        template <class Out> Status parse_value(Out& out)
        {
            if (at_end())
                return error("EOF while parsing a value");
            switch (peek()) {
            case 'n':
                return parse_literal("null", [&] { set_null(out); });
            case 't':
                return parse_literal("true", [&] { set_boolean(out, true); });
            case 'f':
                return parse_literal("false", [&] { set_boolean(out, false); });
            case '"': {
                std::string s;
                // The string is decoded into a local first, so out is left untouched when decoding
                // fails.
                if (Status st = parse_string(s); !st)
                    return st;
                set_string(out, std::move(s));
                return {};
            }
            case '[':
                return parse_array(out);
            case '{':
                return parse_object(out);
            default:
                if (peek() == '-' || is_digit(peek()))
                    return parse_number(out);
                return error("expected value");
            }
        }

        // Matches byte by byte so that an error points at the first wrong letter: "nul!" fails at
        // the "!". What follows the word is not examined here; in "nullx" the x is rejected by the
        // caller, as trailing characters or as a missing separator.
        template <class Set> Status parse_literal(std::string_view word, Set set)
        {
            for (char c : word) {
                if (at_end())
                    return error("EOF while parsing a value");
                if (peek() != c)
                    return error("expected ident");
                ++m_pos;
            }
            set();
            return {};
        }

        // Counts one more open array or object. MAX_JSON_DEPTH levels are accepted and the next
        // one fails, which bounds the recursion and so the stack that a deeply nested text can
        // use. Each successful exit of parse_array and parse_object takes its level off again, so
        // siblings do not add up.
        Status enter()
        {
            if (++m_depth > MAX_JSON_DEPTH)
                return error("recursion limit exceeded");
            return {};
        }

        // Starts on the opening bracket and ends behind the closing one. The empty array is
        // handled before the loop, because inside the loop a closing bracket right after a comma
        // is an error.
        template <class Out> Status parse_array(Out& out)
        {
            if (Status s = enter(); !s)
                return s;
            ++m_pos; // '['
            if constexpr (std::is_same_v<Out, JsonNode>) {
                out.kind = JsonKind::Array;
            } else {
                out = nlohmann::json::array();
            }
            skip_blanks();
            if (at_end())
                return error("EOF while parsing a list");
            if (peek() == ']') {
                ++m_pos;
                --m_depth;
                return {};
            }
            for (;;) {
                Status s;
                if constexpr (std::is_same_v<Out, JsonNode>) {
                    out.elements.emplace_back();
                    // The recursion fills the new element in place. The reference from back()
                    // stays valid because deeper calls grow only that element's own containers,
                    // never this vector.
                    s = parse_value(out.elements.back());
                } else {
                    // get_ref gives the underlying vector, so an element can be appended and then
                    // parsed where it lies instead of being built elsewhere and moved in.
                    auto& array = out.template get_ref<nlohmann::json::array_t&>();
                    array.emplace_back();
                    s = parse_value(array.back());
                }
                if (!s)
                    return s;
                skip_blanks();
                if (at_end())
                    return error("EOF while parsing a list");
                if (peek() == ']') {
                    ++m_pos;
                    --m_depth;
                    return {};
                }
                if (peek() != ',')
                    return error("expected `,` or `]`");
                ++m_pos;
                skip_blanks();
                // If the text ends after the comma, this test is passed over and parse_value
                // reports the end of input instead.
                if (!at_end() && peek() == ']')
                    return error("trailing comma");
            }
        }

        // Follows the same pattern as parse_array, with a key and a colon ahead of each value.
        // Blanks have been skipped whenever the loop starts, so its first byte must be the quote
        // of a key.
        template <class Out> Status parse_object(Out& out)
        {
            if (Status s = enter(); !s)
                return s;
            ++m_pos; // '{'
            if constexpr (std::is_same_v<Out, JsonNode>) {
                out.kind = JsonKind::Object;
            } else {
                out = nlohmann::json::object();
            }
            skip_blanks();
            if (at_end())
                return error("EOF while parsing an object");
            if (peek() == '}') {
                ++m_pos;
                --m_depth;
                return {};
            }
            for (;;) {
                if (at_end())
                    return error("EOF while parsing an object");
                if (peek() != '"')
                    return error("key must be a string");
                std::string key;
                if (Status s = parse_string(key); !s)
                    return s;
                skip_blanks();
                if (at_end())
                    return error("EOF while parsing an object");
                if (peek() != ':')
                    return error("expected `:`");
                ++m_pos;
                skip_blanks();
                Status s;
                if constexpr (std::is_same_v<Out, JsonNode>) {
                    // Members are appended without looking for an equal key, so the tree keeps
                    // repeats in the order of the text. {"a":1,"a":2} gives two members here but a
                    // single one in the nlohmann form.
                    out.members.push_back(JsonMember { std::move(key), JsonNode {} });
                    s = parse_value(out.members.back().value);
                } else {
                    // Of a key given twice the last value counts.
                    auto& object = out.template get_ref<nlohmann::json::object_t&>();
                    nlohmann::json& slot = object[std::move(key)];
                    // For a repeated key the slot still holds the earlier value; it is cleared
                    // before the new one is parsed into it.
                    slot = nullptr;
                    s = parse_value(slot);
                }
                if (!s)
                    return s;
                skip_blanks();
                if (at_end())
                    return error("EOF while parsing an object");
                if (peek() == '}') {
                    ++m_pos;
                    --m_depth;
                    return {};
                }
                if (peek() != ',')
                    return error("expected `,` or `}`");
                ++m_pos;
                skip_blanks();
                // An end of input after the comma is left to the test at the head of the loop.
                if (!at_end() && peek() == '}')
                    return error("trailing comma");
            }
        }

        // Reads 4 hex digits after "\u"; m_pos is on the first digit.
        Result<unsigned> parse_hex4()
        {
            unsigned value = 0;
            for (int i = 0; i < 4; ++i) {
                if (at_end())
                    return error("EOF while parsing a string");
                const int digit = hex_digit_value(peek());
                // m_pos has not moved past the bad digit, so the error points exactly at it.
                if (digit < 0)
                    return error("invalid escape");
                // Each digit shifts the earlier ones up by four bits: "00e9" goes 0, 0, 14, then
                // 14 * 16 + 9 = 233. Four digits cannot exceed 0xFFFF, so there is no overflow.
                value = value * 16 + static_cast<unsigned>(digit);
                ++m_pos;
            }
            return value;
        }

        // Starts on the opening quote and ends behind the closing one, appending the decoded text
        // to out. It serves keys as well as values. Each turn of the loop copies a plain run and
        // then deals with the one byte that ended it: the closing quote, a control character, a
        // multi-byte sequence or an escape.
        Status parse_string(std::string& out)
        {
            ++m_pos; // opening quote
            for (;;) {
                // Copy the run of plain characters in one go.
                const std::size_t run = m_pos;
                while (!at_end()) {
                    const auto c = static_cast<unsigned char>(peek());
                    // The cast to unsigned char above matters: with a signed char, bytes from 0x80
                    // up would be negative and would be taken for control characters.
                    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
                        break;
                    ++m_pos;
                }
                out.append(m_text.substr(run, m_pos - run));
                if (at_end())
                    return error("EOF while parsing a string");
                const auto c = static_cast<unsigned char>(peek());
                if (c == '"') {
                    ++m_pos;
                    return {};
                }
                if (c < 0x20)
                    return error("control character (\\u0000-\\u001F) found while parsing a string");
                if (c >= 0x80) {
                    // A length of 0 means that no valid sequence starts here. Otherwise the bytes
                    // are copied unchanged, and m_pos moves past the whole sequence so that its
                    // later bytes are not examined on their own.
                    const std::size_t length = utf8_sequence_length(m_text, m_pos);
                    if (length == 0)
                        return error("invalid unicode code point");
                    out.append(m_text.substr(m_pos, length));
                    m_pos += length;
                    continue;
                }
                // Backslash.
                ++m_pos;
                if (at_end())
                    return error("EOF while parsing a string");
                // The escape letter is consumed before the switch, so parse_hex4 finds m_pos on
                // its first digit.
                const char e = peek();
                ++m_pos;
                switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    // m_pos is now behind the "u", so two back is the backslash. Surrogate errors
                    // are reported there, not where reading stopped.
                    const std::size_t escape_start = m_pos - 2;
                    auto first = parse_hex4();
                    if (!first)
                        return fail(std::move(first.error()));
                    char32_t code_point = *first;
                    // A low surrogate is only valid as the second half of a pair, so one that
                    // comes first is refused.
                    if (*first >= 0xDC00 && *first <= 0xDFFF)
                        return error_at("lone surrogate in hex escape", escape_start);
                    if (*first >= 0xD800 && *first <= 0xDBFF) {
                        if (m_pos + 1 >= m_text.size() || m_text[m_pos] != '\\' || m_text[m_pos + 1] != 'u')
                            return error_at("lone surrogate in hex escape", escape_start);
                        m_pos += 2;
                        auto second = parse_hex4();
                        if (!second)
                            return fail(std::move(second.error()));
                        if (*second < 0xDC00 || *second > 0xDFFF)
                            return error_at("lone surrogate in hex escape", escape_start);
                        code_point = 0x10000 + ((*first - 0xD800) << 10) + (*second - 0xDC00);
                    }
                    append_utf8(out, code_point);
                    break;
                }
                default:
                    // Steps back onto the unknown letter so that the error names its column.
                    m_pos -= 1;
                    return error("invalid escape");
                }
            }
        }

        // Checks the JSON grammar by hand first, because from_chars is laxer and would take forms
        // such as "01" or "inf". The scanned range is then converted: without a fraction or
        // exponent to a 64-bit integer if it fits, else to a double. A minus sign selects Signed,
        // its absence Unsigned, so 5 is stored as Unsigned and -5 as Signed.
        template <class Out> Status parse_number(Out& out)
        {
            const std::size_t start = m_pos;
            const bool negative = peek() == '-';
            if (negative)
                ++m_pos;
            if (at_end())
                return error("EOF while parsing a value");
            // Integer part: "0" or a non-zero digit followed by digits.
            const std::size_t int_start = m_pos;
            if (peek() == '0') {
                ++m_pos;
                // "01" is refused with the position on the second digit, whereas "0", "0.5" and
                // "0e1" pass.
                if (!at_end() && is_digit(peek()))
                    return error("invalid number");
            } else if (is_digit(peek())) {
                while (!at_end() && is_digit(peek()))
                    ++m_pos;
            } else {
                return error("invalid number");
            }
            const std::size_t int_end = m_pos;
            // Both ends start equal, so a number without a fraction has an empty fraction range in
            // the magnitude estimate below.
            std::size_t frac_start = m_pos;
            std::size_t frac_end = m_pos;
            bool is_integer = true;
            if (!at_end() && peek() == '.') {
                is_integer = false;
                ++m_pos;
                frac_start = m_pos;
                if (at_end())
                    return error("EOF while parsing a value");
                if (!is_digit(peek()))
                    return error("invalid number");
                while (!at_end() && is_digit(peek()))
                    ++m_pos;
                frac_end = m_pos;
            }
            long long exponent = 0;
            if (!at_end() && (peek() == 'e' || peek() == 'E')) {
                is_integer = false;
                ++m_pos;
                bool exponent_negative = false;
                if (!at_end() && (peek() == '+' || peek() == '-')) {
                    exponent_negative = peek() == '-';
                    ++m_pos;
                }
                if (at_end())
                    return error("EOF while parsing a value");
                if (!is_digit(peek()))
                    return error("invalid number");
                while (!at_end() && is_digit(peek())) {
                    // Stops accumulating once the value reaches 1'000'000'000, so it never exceeds
                    // 9'999'999'999 and cannot overflow however many digits follow. The digits are
                    // still consumed, and the capped value is far outside the range of a double
                    // anyway.
                    if (exponent < 1'000'000'000)
                        exponent = exponent * 10 + (peek() - '0');
                    ++m_pos;
                }
                if (exponent_negative)
                    exponent = -exponent;
            }
            const char* first = m_text.data() + start;
            const char* last = m_text.data() + m_pos;
            if (is_integer) {
                if (negative) {
                    std::int64_t n = 0;
                    // An integer out of range makes from_chars fail, and control drops to the
                    // double conversion below. 18446744073709551615 still fits as unsigned; one
                    // more becomes a float of about 1.8e19.
                    if (auto r = std::from_chars(first, last, n); r.ec == std::errc() && r.ptr == last) {
                        set_signed(out, n);
                        return {};
                    }
                } else {
                    std::uint64_t n = 0;
                    if (auto r = std::from_chars(first, last, n); r.ec == std::errc() && r.ptr == last) {
                        set_unsigned(out, n);
                        return {};
                    }
                }
                // Too large for 64 bits: kept as a float, as nlohmann does.
            }
            double d = 0;
            const auto r = std::from_chars(first, last, d);
            // The error code is the same for values too large and too small, and d is left
            // unchanged, so the two cases have to be told apart from the text itself.
            if (r.ec == std::errc::result_out_of_range) {
                // Tell an underflow (read as zero) from an overflow (an error) by the decimal magnitude.
                long long magnitude = 0;
                const std::string_view int_digits = m_text.substr(int_start, int_end - int_start);
                // The magnitude is the power of ten that scales 0.ddd to the value. "1e400" gives
                // 1 + 400 = 401 and is an error; "1e-400" gives 1 - 400 = -399 and reads as zero.
                // With an integer part of 0, the zeros after the point count downwards:
                // "0.001e-400" gives -2 - 400 = -402.
                if (int_digits != "0") {
                    magnitude = static_cast<long long>(int_digits.size()) + exponent;
                } else {
                    const std::string_view frac = m_text.substr(frac_start, frac_end - frac_start);
                    const std::size_t zeros = frac.find_first_not_of('0');
                    magnitude = (zeros == std::string_view::npos ? 0 : -static_cast<long long>(zeros)) + exponent;
                }
                if (magnitude > 0)
                    return error_at("number out of range", start);
                // The sign survives the underflow, so a tiny negative number becomes -0.0.
                set_float(out, negative ? -0.0 : 0.0);
                return {};
            }
            if (r.ec != std::errc() || r.ptr != last)
                return error_at("invalid number", start);
            set_float(out, d);
            return {};
        }

        std::string_view m_text;
        std::size_t m_pos = 0;
        // The number of arrays and objects currently open; enter() compares it with the limit.
        int m_depth = 0;
    };

    // -----------------------------------------------------------------------------------------------------------
    // How reader messages show a found string: in double quotes, with quotes, backslashes and control characters
    // escaped (\n, \r, \t, \0, else \u{hex}).
    std::string quote_for_message(std::string_view text)
    {
        // The loop below assumes well-formed UTF-8, so text that fails the check goes through
        // utf8_lossy first.
        const std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
        std::string out = "\"";
        static constexpr char HEX[] = "0123456789abcdef";
        for (std::size_t i = 0; i < valid.size();) {
            const auto c = static_cast<unsigned char>(valid[i]);
            if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
                // C1 control characters (U+0080..U+009F).
                const auto code = static_cast<unsigned char>(valid[i + 1]);
                out += "\\u{";
                out += HEX[code >> 4];
                out += HEX[code & 0xF];
                out += '}';
                i += 2;
                continue;
            }
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 0x10)
                        out += HEX[c >> 4];
                    out += HEX[c & 0xF];
                    out += '}';
                } else {
                    out += static_cast<char>(c);
                }
            }
            ++i;
        }
        out += '"';
        return out;
    }

    // Maps nlohmann's type tags to JsonKind so that JsonView can report one set of kinds for both
    // forms.
    JsonKind kind_of(const nlohmann::json& v)
    {
        switch (v.type()) {
        case nlohmann::json::value_t::boolean:
            return JsonKind::Boolean;
        case nlohmann::json::value_t::number_unsigned:
            return JsonKind::Unsigned;
        case nlohmann::json::value_t::number_integer:
            return JsonKind::Signed;
        case nlohmann::json::value_t::number_float:
            return JsonKind::Float;
        case nlohmann::json::value_t::string:
            return JsonKind::String;
        case nlohmann::json::value_t::array:
            return JsonKind::Array;
        case nlohmann::json::value_t::object:
            return JsonKind::Object;
        default: // null, and the binary and discarded kinds that no JSON text produces
            return JsonKind::Null;
        }
    }

    // JsonView::string() returns a reference and needs something to refer to when the value is not
    // a string. A function-local static lives until the program ends, so that reference cannot
    // dangle.
    const std::string& empty_string()
    {
        static const std::string empty;
        return empty;
    }

} // namespace

// -------------------------------------------------------------------------------------------------------------------

nlohmann::json JsonNode::to_json() const
{
    // Makes a deep copy, recursing through elements and members; the node itself is not changed.
    switch (kind) {
    case JsonKind::Null:
        return nullptr;
    case JsonKind::Boolean:
        return boolean;
    case JsonKind::Unsigned:
        return unsigned_number;
    case JsonKind::Signed:
        return signed_number;
    case JsonKind::Float:
        return float_number;
    case JsonKind::String:
        return string;
    case JsonKind::Array: {
        nlohmann::json out = nlohmann::json::array();
        // Working on the underlying vector allows reserving the full size up front and skips
        // nlohmann's type check at each append.
        auto& array = out.get_ref<nlohmann::json::array_t&>();
        array.reserve(elements.size());
        for (const JsonNode& element : elements)
            array.push_back(element.to_json());
        return out;
    }
    case JsonKind::Object: {
        nlohmann::json out = nlohmann::json::object();
        auto& object = out.get_ref<nlohmann::json::object_t&>();
        // A repeated key overwrites the earlier entry, so the last value wins, just as when the
        // same text is parsed straight into an nlohmann value. The order of the members is not
        // kept, since nlohmann::json sorts its keys.
        for (const JsonMember& member : members)
            object[member.key] = member.value.to_json();
        return out;
    }
    }
    return nullptr;
}

Result<JsonNode> parse_json_tree(std::string_view text)
{
    JsonNode root;
    // The parser copies every string it decodes, so the tree does not refer to the text once this
    // returns. On failure the half-filled root is dropped and only the message is passed on.
    if (Status s = Parser(text).parse_document(root); !s)
        return fail(std::move(s.error()));
    return root;
}

Result<nlohmann::json> parse_json_value(std::string_view text)
{
    nlohmann::json root;
    if (Status s = Parser(text).parse_document(root); !s)
        return fail(std::move(s.error()));
    return root;
}

// -------------------------------------------------------------------------------------------------------------------

JsonKind JsonView::kind() const
{
    // A view reads from m_node if it is set and otherwise dereferences m_value, so one of the two
    // must be non-null. The other accessors make the same choice.
    return m_node ? m_node->kind : kind_of(*m_value);
}

bool JsonView::boolean() const
{
    // The node branch returns the field without looking at the kind, while the nlohmann branch
    // falls back to false on a mismatch. Check kind() before using this or the other typed
    // accessors.
    if (m_node)
        return m_node->boolean;
    return m_value->is_boolean() && m_value->get<bool>();
}

std::uint64_t JsonView::unsigned_number() const
{
    if (m_node)
        return m_node->unsigned_number;
    return m_value->is_number_unsigned() ? m_value->get<std::uint64_t>() : 0;
}

std::int64_t JsonView::signed_number() const
{
    if (m_node)
        return m_node->signed_number;
    // is_number_integer() holds for unsigned values too, so the nlohmann branch also converts
    // those. Choose between the signed and unsigned accessors by kind().
    return m_value->is_number_integer() ? m_value->get<std::int64_t>() : 0;
}

double JsonView::float_number() const
{
    if (m_node)
        return m_node->float_number;
    return m_value->is_number_float() ? m_value->get<double>() : 0.0;
}

const std::string& JsonView::string() const
{
    if (m_node)
        return m_node->string;
    // Both arms are references to const strings, so nothing is copied. The result is valid only as
    // long as the viewed value lives unchanged.
    return m_value->is_string() ? m_value->get_ref<const std::string&>() : empty_string();
}

std::size_t JsonView::size() const
{
    if (m_node)
        return m_node->elements.size();
    // An nlohmann object would report its member count from size(), so anything other than an
    // array is given as 0.
    return m_value->is_array() ? m_value->size() : 0;
}

JsonView JsonView::element(std::size_t index) const
{
    // There is no bounds check in either branch: index must be below size().
    if (m_node)
        return JsonView(m_node->elements[index]);
    return JsonView((*m_value)[index]);
}

nlohmann::json JsonView::to_json() const
{
    return m_node ? m_node->to_json() : *m_value;
}

// Describes the value found for the error messages below. Scalars are shown with their content,
// arrays and objects only by kind, so a message does not grow with a large container.
std::string JsonView::describe() const
{
    switch (kind()) {
    case JsonKind::Null:
        return "null";
    case JsonKind::Boolean:
        return boolean() ? "boolean `true`" : "boolean `false`";
    case JsonKind::Unsigned:
        return "integer `" + std::to_string(unsigned_number()) + "`";
    case JsonKind::Signed:
        return "integer `" + std::to_string(signed_number()) + "`";
    case JsonKind::Float:
        // Uses the writer's own formatting, so a float stays recognisable as one: 2.0 is shown as
        // `2.0`, not as `2`.
        return "floating point `" + format_json_float(float_number()) + "`";
    case JsonKind::String:
        return "string " + quote_for_message(string());
    case JsonKind::Array:
        return "sequence";
    case JsonKind::Object:
        return "map";
    }
    return "null";
}

std::string json_invalid_type(const JsonView& found, std::string_view expected)
{
    // For the value true and the expectation "a string" this gives "invalid type: boolean `true`,
    // expected a string".
    return "invalid type: " + found.describe() + ", expected " + std::string(expected);
}

std::string json_invalid_value(const JsonView& found, std::string_view expected)
{
    return "invalid value: " + found.describe() + ", expected " + std::string(expected);
}

std::string json_invalid_length(std::size_t length, std::string_view expected)
{
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string json_missing_field(std::string_view key)
{
    return "missing field `" + std::string(key) + "`";
}

std::string json_duplicate_field(std::string_view key)
{
    return "duplicate field `" + std::string(key) + "`";
}

Result<std::string> JsonRead<std::string>::read(const JsonView& v)
{
    // No conversion is attempted: a number or null is an error rather than being turned into text.
    // The boolean reader is just as strict.
    if (v.kind() != JsonKind::String)
        return fail(json_invalid_type(v, "a string"));
    return v.string();
}

Result<bool> JsonRead<bool>::read(const JsonView& v)
{
    if (v.kind() != JsonKind::Boolean)
        return fail(json_invalid_type(v, "a boolean"));
    return v.boolean();
}

Result<double> JsonRead<double>::read(const JsonView& v)
{
    // Integers are accepted as well, since a whole number may be written without a point. Above
    // 2^53 the conversion can round to a neighbouring value.
    switch (v.kind()) {
    case JsonKind::Float:
        return v.float_number();
    case JsonKind::Unsigned:
        return static_cast<double>(v.unsigned_number());
    case JsonKind::Signed:
        return static_cast<double>(v.signed_number());
    default:
        return fail(json_invalid_type(v, "f64"));
    }
}

Result<float> JsonRead<float>::read(const JsonView& v)
{
    // Integers go straight to float instead of through double, so they are rounded once only.
    switch (v.kind()) {
    case JsonKind::Float:
        return static_cast<float>(v.float_number());
    case JsonKind::Unsigned:
        return static_cast<float>(v.unsigned_number());
    case JsonKind::Signed:
        return static_cast<float>(v.signed_number());
    default:
        return fail(json_invalid_type(v, "f32"));
    }
}

// -------------------------------------------------------------------------------------------------------------------

std::string format_json_float(double value)
{
    // JSON has no notation for infinities or NaN, so they are written as null and do not read back
    // as a number.
    if (!std::isfinite(value))
        return "null";
    std::string out;
    // signbit also catches -0.0, which a comparison with zero would miss; it comes out as "-0.0".
    if (std::signbit(value))
        out += '-';
    value = std::fabs(value);
    if (value == 0.0)
        return out + "0.0";

    // Shortest round-trip digits and the decimal exponent, from the scientific form "d.ddde±x".
    char buffer[64];
    // Without a precision argument to_chars gives the fewest digits that read back to the same
    // double. That is at most 17, so the buffer always suffices.
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view sci(buffer, static_cast<std::size_t>(r.ptr - buffer));
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.')
            digits += c;
    int exponent = 0;
    const std::string_view exp_text = sci.substr(e_pos + 1);
    // from_chars accepts a minus sign but not a plus, so "+03" is read from behind its sign while
    // "-04" is read whole.
    std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exponent);

    const int length = static_cast<int>(digits.size());
    const int kk = exponent + 1; // 10^(kk-1) <= value < 10^kk
    // k is the number of zeros needed after the digits to reach the decimal point; a negative k
    // means that the point falls within or before them.
    const int k = kk - length;
    // Whole numbers below 10^16. 1500 has the digits "15" and exponent 3, so kk = 4 and k = 2,
    // giving "15" + "00" + ".0". The ".0" makes the text read back as a float and not as an
    // integer.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // The point falls inside the digits: 12.5 has "125" and kk = 2, which splits into "12" and
        // "5".
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // Small values keep plain notation down to 0.00001. 0.00012 has "12" and kk = -3, so three
        // zeros go between "0." and the digits.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        // Everything else takes exponent form without a plus sign or padding: 1e16 has kk = 17 and
        // gives "1e16", and 0.000001 gives "1e-6".
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

void append_json_string(std::string& out, std::string_view text)
{
    // Declared outside the if because text is made to point into it and is read until the end of
    // the function.
    std::string repaired;
    if (!is_valid_utf8(text)) {
        repaired = utf8_lossy(text);
        text = repaired;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        // Flushes the plain bytes collected since the last escape, then starts the next run behind
        // the current byte. Copying whole runs spares an append for each character.
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    // The run after the last escape has not been flushed yet; for a text without escapes this is
    // the whole of it.
    out.append(text.substr(run));
    out += '"';
}

// depth is the indentation level at which the output will be placed, so it can be put inside text
// that is already indented. It shifts the lines the writer starts, not the first one, and a
// negative depth counts as 0.
JsonWriter::JsonWriter(JsonLayout layout, int depth)
    : m_layout(layout)
    , m_base(depth > 0 ? static_cast<std::size_t>(depth) : 0)
{
}

void JsonWriter::new_line(std::size_t level)
{
    if (m_layout != JsonLayout::Indented)
        return;
    m_out += '\n';
    m_out.append(2 * level, ' ');
}

// Must run once ahead of each key and each value, before anything of it is written. Within an
// object the key takes the comma and the new line, and m_after_key then lets its value follow on
// the same line. In {"a":1,"b":2} the count is 0 at "a" and 1 at "b", so only "b" gets a comma. A
// root value has no surrounding count and gets neither.
void JsonWriter::before_value()
{
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    if (m_counts.empty())
        return;
    if (m_counts.back()++ > 0)
        m_out += ',';
    new_line(m_base + m_counts.size());
}

JsonWriter& JsonWriter::begin_object()
{
    // before_value() has to come before the push, because this object is an item of the container
    // around it and must be counted there.
    before_value();
    m_out += '{';
    m_counts.push_back(0);
    return *this;
}

JsonWriter& JsonWriter::end_object()
{
    // Needs a matching begin call, since back() and pop_back() on an empty stack are undefined.
    // The count is popped before the line break so that the brace lines up with the line that
    // opened it. An empty object gets no break and stays "{}".
    const std::size_t count = m_counts.back();
    m_counts.pop_back();
    if (count > 0)
        new_line(m_base + m_counts.size());
    m_out += '}';
    return *this;
}

JsonWriter& JsonWriter::begin_array()
{
    before_value();
    m_out += '[';
    m_counts.push_back(0);
    return *this;
}

JsonWriter& JsonWriter::end_array()
{
    const std::size_t count = m_counts.back();
    m_counts.pop_back();
    if (count > 0)
        new_line(m_base + m_counts.size());
    m_out += ']';
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view key)
{
    before_value();
    append_json_string(m_out, key);
    m_out += m_layout == JsonLayout::Indented ? ": " : ":";
    // Tells the next before_value() call that a value belonging to this key follows.
    m_after_key = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view text)
{
    before_value();
    append_json_string(m_out, text);
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value)
{
    before_value();
    m_out += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null()
{
    before_value();
    m_out += "null";
    return *this;
}

JsonWriter& JsonWriter::floating(double value)
{
    before_value();
    m_out += format_json_float(value);
    return *this;
}

JsonWriter& JsonWriter::write_signed(std::int64_t value)
{
    before_value();
    m_out += std::to_string(value);
    return *this;
}

JsonWriter& JsonWriter::write_unsigned(std::uint64_t value)
{
    before_value();
    m_out += std::to_string(value);
    return *this;
}

// One body for both nlohmann types, which share the value_t tags. nlohmann::json yields its
// members sorted by key, ordered_json in insertion order, and they are written as they come. It
// recurses once per nesting level and checks no depth limit itself.
template <class BasicJson> void JsonWriter::write_basic(const BasicJson& value)
{
    using value_t = nlohmann::json::value_t;
    switch (value.type()) {
    case value_t::object:
        begin_object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            key(it.key());
            write_basic(it.value());
        }
        end_object();
        break;
    case value_t::array:
        begin_array();
        for (const auto& element : value)
            write_basic(element);
        end_array();
        break;
    case value_t::string:
        // Reads the string by reference, so a long text is not copied on its way to the buffer.
        string(value.template get_ref<const std::string&>());
        break;
    case value_t::boolean:
        boolean(value.template get<bool>());
        break;
    case value_t::number_integer:
        write_signed(value.template get<std::int64_t>());
        break;
    case value_t::number_unsigned:
        write_unsigned(value.template get<std::uint64_t>());
        break;
    case value_t::number_float:
        floating(value.template get<double>());
        break;
    case value_t::binary: {
        // Never produced by reading JSON; written as its bytes so that writing cannot fail.
        begin_array();
        for (std::uint8_t byte : value.get_binary())
            write_unsigned(byte);
        end_array();
        break;
    }
    default:
        // Null and discarded values both end up here, so every type has some valid JSON output.
        null();
        break;
    }
}

JsonWriter& JsonWriter::value(const nlohmann::json& value)
{
    write_basic(value);
    return *this;
}

JsonWriter& JsonWriter::value(const nlohmann::ordered_json& value)
{
    write_basic(value);
    return *this;
}

std::string write_json_compact(const nlohmann::json& value)
{
    // The temporary writer lives until the end of the whole expression, so the reference returned
    // by value() is still valid when take() is called.
    return JsonWriter(JsonLayout::Compact).value(value).take();
}

std::string write_json_compact(const nlohmann::ordered_json& value)
{
    return JsonWriter(JsonLayout::Compact).value(value).take();
}

std::string write_json_indented(const nlohmann::json& value)
{
    return JsonWriter(JsonLayout::Indented).value(value).take();
}

std::string write_json_indented(const nlohmann::ordered_json& value)
{
    return JsonWriter(JsonLayout::Indented).value(value).take();
}

} // namespace kestrune
