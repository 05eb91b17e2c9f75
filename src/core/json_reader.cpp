/*
 * Turns JSON text into either the order-keeping JsonNode tree or a free nlohmann value, and turns
 * the first into the second. A single recursive-descent parser does both: overloaded setters store
 * scalars in the target, while compile-time branches handle arrays and objects. One cursor and one
 * depth counter are shared by the parsing steps, and the first error unwinds the whole parse with
 * its line and column. Strings are handed to the shared string lexer, and numbers are checked
 * against the JSON grammar before std::from_chars converts them.
 */
#include "core/json.hpp"

#include "core/json_string.hpp"

#include "core/json_value.hpp"
#include <algorithm>
#include <charconv>
#include <system_error>

namespace kestrune {

namespace {

    // The reader. One parser fills either our order-keeping tree or a free nlohmann value.

    void set_null(JsonNode& out)
    {
        // The tree setters write the kind and its matching field and leave the other fields alone,
        // so they rely on being given a freshly made node.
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
        // nlohmann picks its number kind from the C++ type assigned, so the exact 64-bit unsigned
        // type here is what keeps the value unsigned; set_signed relies on the same rule.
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

    // Exactly the four JSON blanks. std::isspace would also let through vertical tab and form
    // feed, and it depends on the locale.
    bool is_blank(char c)
    {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    }
    bool is_digit(char c)
    {
        return c >= '0' && c <= '9';
    }

    // A single-use reader: the cursor and the depth are not reset, not even after an error, so
    // each text needs a new Parser.
    class Parser {
    public:
        explicit Parser(std::string_view text)
            : m_text(text)
        {
        }

        // Reads one value with blanks around it and requires the text to end there: `1 2` fails at
        // the `2`. On failure the target may already be partly filled, so the callers drop it.
        template <class Out> Status parse_document(Out& out)
        {
            skip_blanks();
            KESTRUNE_TRY_VOID(parse_value(out));
            skip_blanks();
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

        bool at_end() const { return m_pos >= m_text.size(); }
        // Must not be called at the end of the text, since string_view indexing is unchecked; test
        // at_end() first.
        char peek() const { return m_text[m_pos]; }

        void skip_blanks()
        {
            while (!at_end() && is_blank(peek()))
                ++m_pos;
        }

        // Chooses the reader from the first byte alone. The caller has already skipped blanks, and
        // the cursor is left just past the value, with any following blanks still unread.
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
                KESTRUNE_TRY_VOID(parse_string(s));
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

        // Sets the value only after the whole word has matched. `nul` at the end of the text gives
        // the EOF message and `nulx` gives "expected ident"; in `nullx` the literal succeeds and
        // the caller then refuses the `x`.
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

        // Counts one more open array or object. This bounds the recursion, and with it the stack
        // use, whatever the input; the matching decrement is in parse_elements when the closing
        // mark is read.
        Status enter()
        {
            if (++m_depth > MAX_JSON_DEPTH)
                return error("recursion limit exceeded");
            return {};
        }

        // The frame an array and an object share: emptiness, the commas between elements, the closing mark and a
        // comma before it. `element` reads one element from where it starts.
        template <class Element>
        Status parse_elements(char close, const char* eof, const char* expected, Element element)
        {
            // Expects the caller to have called enter() and stepped past the opening mark. The
            // depth is given back on the two successful exits only; after an error the parser is
            // not used further.
            skip_blanks();
            if (at_end())
                return error(eof);
            if (peek() == close) {
                ++m_pos;
                --m_depth;
                return {};
            }
            for (;;) {
                // Runs for the first element and again after each comma, so `[,1]` fails here with
                // "expected value".
                KESTRUNE_TRY_VOID(element());
                skip_blanks();
                if (at_end())
                    return error(eof);
                if (peek() == close) {
                    ++m_pos;
                    --m_depth;
                    return {};
                }
                if (peek() != ',')
                    return error(expected);
                ++m_pos;
                skip_blanks();
                // If the text ends after the comma, the next call of `element` reports it: "EOF
                // while parsing a value" in an array, "EOF while parsing an object" in an object.
                if (!at_end() && peek() == close)
                    return error("trailing comma");
            }
        }

        template <class Out> Status parse_array(Out& out)
        {
            // Called before the cursor moves, so a depth error points at the bracket that goes too
            // deep: 128 opening brackets in a row fail at column 128.
            KESTRUNE_TRY_VOID(enter());
            ++m_pos; // '['
            if constexpr (std::is_same_v<Out, JsonNode>) {
                out.kind = JsonKind::Array;
            } else {
                out = nlohmann::json::array();
            }
            return parse_elements(']', "EOF while parsing a list", "expected `,` or `]`", [&]() -> Status {
                if constexpr (std::is_same_v<Out, JsonNode>) {
                    // The slot is added first and filled in place, so no finished subtree is
                    // copied. The reference from back() stays valid during the nested parse, which
                    // touches only the child's own containers; the next append may move the
                    // elements.
                    out.elements.emplace_back();
                    return parse_value(out.elements.back());
                } else {
                    auto& array = out.template get_ref<nlohmann::json::array_t&>();
                    array.emplace_back();
                    return parse_value(array.back());
                }
            });
        }

        template <class Out> Status parse_object(Out& out)
        {
            KESTRUNE_TRY_VOID(enter());
            ++m_pos; // '{'
            if constexpr (std::is_same_v<Out, JsonNode>) {
                out.kind = JsonKind::Object;
            } else {
                out = nlohmann::json::object();
            }
            return parse_elements('}', "EOF while parsing an object", "expected `,` or `}`", [&]() -> Status {
                // Needed for text that ends after a comma, as in `{"a":1,`; for an object that
                // ends right after its brace, parse_elements has already failed.
                if (at_end())
                    return error("EOF while parsing an object");
                if (peek() != '"')
                    return error("key must be a string");
                std::string key;
                KESTRUNE_TRY_VOID(parse_string(key));
                skip_blanks();
                if (at_end())
                    return error("EOF while parsing an object");
                if (peek() != ':')
                    return error("expected `:`");
                ++m_pos;
                skip_blanks();
                if constexpr (std::is_same_v<Out, JsonNode>) {
                    // Appended without looking for an equal key, so both members of
                    // `{"a":1,"a":2}` stay in the tree and a RecordReader can report the repeat.
                    out.members.push_back(JsonMember { std::move(key), JsonNode {} });
                    return parse_value(out.members.back().value);
                } else {
                    // Of a key given twice the last value counts.
                    auto& object = out.template get_ref<nlohmann::json::object_t&>();
                    nlohmann::json& slot = object[std::move(key)];
                    // Drops the value stored by an earlier equal key before the new one is read,
                    // so `{"a":1,"a":[2]}` leaves only the array.
                    slot = nullptr;
                    return parse_value(slot);
                }
            });
        }

        // Called with the cursor on the opening quote, for both string values and object keys.
        Status parse_string(std::string& out)
        {
            ++m_pos; // opening quote
            const char* text = m_text.data();
            const JsonStringScan scan = lex_json_string(text + m_pos, text + m_text.size(), out, true);
            const auto at = static_cast<std::size_t>(scan.at - text);
            switch (scan.stop) {
            case JsonStringStop::Closed:
                // The lexer's stop position becomes the next byte to read, so for Closed it has to
                // lie past the closing quote.
                m_pos = at;
                return {};
            case JsonStringStop::End:
                break;
            case JsonStringStop::ControlCharacter:
                return error_at("control character (\\u0000-\\u001F) found while parsing a string", at);
            case JsonStringStop::InvalidUtf8:
                return error_at("invalid unicode code point", at);
            case JsonStringStop::InvalidEscape:
                return error_at("invalid escape", at);
            case JsonStringStop::LoneSurrogate:
                return error_at("lone surrogate in hex escape", at);
            }
            return error_at("EOF while parsing a string", m_text.size());
        }

        // Walks the JSON number grammar first, because std::from_chars alone is looser: it would
        // take `01` or `1.`. The pieces noted on the way are needed later only if the double
        // conversion runs out of range.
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
                // A leading zero must stand alone, so `01` fails at the `1`, while `0`, `0.5` and
                // `0e1` go on.
                if (!at_end() && is_digit(peek()))
                    return error("invalid number");
            } else if (is_digit(peek())) {
                while (!at_end() && is_digit(peek()))
                    ++m_pos;
            } else {
                return error("invalid number");
            }
            const std::size_t int_end = m_pos;
            std::size_t frac_start = m_pos;
            std::size_t frac_end = m_pos;
            // Decided by spelling, not by value: `1.0` and `1e2` are floats although they are
            // whole numbers.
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
                    // Stops accumulating once the exponent has reached a billion, so it stays
                    // below ten billion and cannot overflow however many digits follow. The
                    // remaining digits are still consumed as part of the number.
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
                    // from_chars reads the minus sign itself, so the range starts at the sign.
                    // `-0` is stored as signed 0, whereas `-0.0` takes the float path and keeps
                    // its sign.
                    if (auto r = std::from_chars(first, last, n); r.ec == std::errc() && r.ptr == last) {
                        set_signed(out, n);
                        return {};
                    }
                } else {
                    std::uint64_t n = 0;
                    // 18446744073709551615 still fits here; one more is out of range and falls
                    // through to the double conversion below.
                    if (auto r = std::from_chars(first, last, n); r.ec == std::errc() && r.ptr == last) {
                        set_unsigned(out, n);
                        return {};
                    }
                }
                // Too large for 64 bits: kept as a float, as nlohmann does.
            }
            double d = 0;
            const auto r = std::from_chars(first, last, d);
            // from_chars uses this one code both for too large and for too close to zero, so the
            // two have to be told apart here.
            if (r.ec == std::errc::result_out_of_range) {
                // Tell an underflow (read as zero) from an overflow (an error) by the decimal magnitude.
                long long magnitude = 0;
                const std::string_view int_digits = m_text.substr(int_start, int_end - int_start);
                if (int_digits != "0") {
                    // The magnitude is the power of ten when the number is written as 0.d… with a
                    // non-zero first digit. `1e400` gives 1 + 400 = 401, an overflow; `1e-400`
                    // gives 1 - 400 = -399, an underflow.
                    magnitude = static_cast<long long>(int_digits.size()) + exponent;
                } else {
                    const std::string_view frac = m_text.substr(frac_start, frac_end - frac_start);
                    const std::size_t zeros = frac.find_first_not_of('0');
                    // Zeros after the point lower the magnitude: `0.001e-400` has two of them,
                    // giving -2 - 400 = -402, so it reads as zero. The sign of the result is
                    // enough, because a number out of range lies far from magnitude 0.
                    magnitude = (zeros == std::string_view::npos ? 0 : -static_cast<long long>(zeros)) + exponent;
                }
                if (magnitude > 0)
                    return error_at("number out of range", start);
                // An underflow keeps its sign, so `-1e-400` becomes -0.0.
                set_float(out, negative ? -0.0 : 0.0);
                return {};
            }
            if (r.ec != std::errc() || r.ptr != last)
                return error_at("invalid number", start);
            set_float(out, d);
            return {};
        }

        // A view, not a copy: the caller's text must outlive the parser.
        std::string_view m_text;
        std::size_t m_pos = 0;
        // Arrays and objects open at the cursor.
        int m_depth = 0;
    };
} // namespace

// Copies the tree recursively, keeping each number's kind, and leaves the node unchanged.
nlohmann::json JsonNode::to_json() const
{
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
        auto& array = out.get_ref<nlohmann::json::array_t&>();
        array.reserve(elements.size());
        for (const JsonNode& element : elements)
            array.push_back(element.to_json());
        return out;
    }
    case JsonKind::Object: {
        nlohmann::json out = nlohmann::json::object();
        auto& object = out.get_ref<nlohmann::json::object_t&>();
        // Assigning through operator[] in text order is what makes the last of two equal keys win;
        // the order of the members is lost in the sorted map.
        for (const JsonMember& member : members)
            object[member.key] = member.value.to_json();
        return out;
    }
    }
    // Reached only if kind holds a value outside the enumeration.
    return nullptr;
}

// Keeps repeated keys and member order, which the typed readers need; on an error the half-built
// tree is discarded and only the message is returned.
Result<JsonNode> parse_json_tree(std::string_view text)
{
    JsonNode root;
    KESTRUNE_TRY_VOID(Parser(text).parse_document(root));
    return root;
}

// Fills the nlohmann value directly, without building a JsonNode tree first, so a repeated key can
// no longer be noticed afterwards.
Result<nlohmann::json> parse_json_value(std::string_view text)
{
    nlohmann::json root;
    KESTRUNE_TRY_VOID(Parser(text).parse_document(root));
    return root;
}

} // namespace kestrune
