#pragma once

// Strict JSON reading and our own JSON writing.
//
// nlohmann::json alone is not strict enough for stored records and command arguments: it keeps the last of two
// equal keys without a word, accepts a byte-order mark and has no nesting limit, and its dump() throws on
// invalid UTF-8. So text is read here, and every typed record is read through RecordReader, which gives the
// same messages whether the record comes from text or from an already parsed value:
//   "missing field `x`", "duplicate field `x`", "invalid type: string \"a\", expected a boolean",
//   "invalid length 3, expected struct AppConfig with 8 elements", "invalid length 9, expected fewer elements
//   in array".

#include "core/json_string.hpp"
#include "core/result.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrune {

// ---------------------------------------------------------------------------------------------------------------
// Reading JSON text

// The deepest nesting of arrays and objects that is read; one level deeper fails ("recursion limit exceeded").
inline constexpr int MAX_JSON_DEPTH = 127;

// Number kinds follow nlohmann's: integers that fit stay 64-bit integers (non-negative ones unsigned, negative
// ones signed); every other number is a 64-bit float.
enum class JsonKind : std::uint8_t { Null, Boolean, Unsigned, Signed, Float, String, Array, Object };

struct JsonMember;

// A JSON value exactly as the text had it: object members in text order, and a key given twice kept twice, so
// that a record reader can refuse it.
class JsonNode {
public:
    JsonKind kind = JsonKind::Null;
    bool boolean = false;
    std::uint64_t unsigned_number = 0;
    std::int64_t signed_number = 0;
    double float_number = 0;
    std::string string;
    std::vector<JsonNode> elements; // Array
    std::vector<JsonMember> members; // Object, in text order

    // The free JSON value: of a key given twice the last value counts; keys end up in ascending order.
    nlohmann::json to_json() const;
};

struct JsonMember {
    std::string key;
    JsonNode value;
};

// Reads strict JSON text: no comments, no trailing commas, no byte-order mark; only space, tab, CR and LF around
// the value and nothing else after it; strings must be valid UTF-8 with no raw control characters and no lone
// surrogate escapes; at most MAX_JSON_DEPTH levels. Errors read like "expected value at line 1 column 1".
Result<JsonNode> parse_json_tree(std::string_view text);

// The same reading, straight into a free JSON value (the last value of a repeated key wins).
Result<nlohmann::json> parse_json_value(std::string_view text);

// ---------------------------------------------------------------------------------------------------------------
// A read-only look at one value, either from our tree or from a parsed nlohmann value, so that every record is
// read by one piece of code whichever form it arrives in.

class JsonView {
public:
    JsonView(const JsonNode& node)
        : m_node(&node)
    {
    }
    JsonView(const nlohmann::json& value)
        : m_value(&value)
    {
    }

    JsonKind kind() const;
    bool is_null() const { return kind() == JsonKind::Null; }

    // Each accessor is only meaningful for the matching kind.
    bool boolean() const;
    std::uint64_t unsigned_number() const;
    std::int64_t signed_number() const;
    double float_number() const;
    const std::string& string() const;

    // Arrays: number of elements and one element.
    std::size_t size() const;
    JsonView element(std::size_t index) const;

    // Objects: calls fn(key, value) for each member (our tree: text order, repeats included; nlohmann: keys in
    // ascending order) and stops at the first error.
    template <class Fn> Status for_each_member(Fn&& fn) const
    {
        if (m_node) {
            for (const JsonMember& member : m_node->members)
                KESTRUNE_TRY_VOID(fn(std::string_view(member.key), JsonView(member.value)));
        } else {
            return for_each_value_member([&fn](std::string_view key, const JsonView& value) { return fn(key, value); });
        }
        return {};
    }

    // The value as a free JSON value (of a repeated key the last value counts).
    nlohmann::json to_json() const;

    // How a reader message names this value: `string "abc"`, `integer `5``, `floating point `1.5``,
    // `boolean `true``, `null`, `sequence`, `map`.
    std::string describe() const;

private:
    // The nlohmann side of for_each_member, kept out of line so that this header does not need the whole library.
    Status for_each_value_member(const std::function<Status(std::string_view, const JsonView&)>& fn) const;

    const JsonNode* m_node = nullptr;
    const nlohmann::json* m_value = nullptr;
};

// Reader messages.
std::string json_invalid_type(const JsonView& found, std::string_view expected);
std::string json_invalid_value(const JsonView& found, std::string_view expected);
std::string json_invalid_length(std::size_t length, std::string_view expected);
std::string json_missing_field(std::string_view key);
std::string json_duplicate_field(std::string_view key);

// ---------------------------------------------------------------------------------------------------------------
// Typed reading. JsonRead<T>::read(JsonView) -> Result<T> is provided for texts, booleans, integers, floats, free
// JSON values, lists, optionals (null gives none) and maps of texts to T; each record adds its own
// specialisation that calls its RecordReader.

template <class T> struct JsonRead;

template <> struct JsonRead<std::string> {
    static Result<std::string> read(const JsonView& v);
};

template <> struct JsonRead<bool> {
    static Result<bool> read(const JsonView& v);
};

template <> struct JsonRead<double> {
    static Result<double> read(const JsonView& v);
};

template <> struct JsonRead<float> {
    static Result<float> read(const JsonView& v);
};

// Any JSON value is taken whole.
template <> struct JsonRead<nlohmann::json> {
    static Result<nlohmann::json> read(const JsonView& v);
};

namespace json_detail {
    // "u8".."u64", "i8".."i64": what a reader message says was expected.
    template <class T> constexpr std::string_view integer_name()
    {
        constexpr bool is_signed = std::is_signed_v<T>;
        switch (sizeof(T)) {
        case 1:
            return is_signed ? "i8" : "u8";
        case 2:
            return is_signed ? "i16" : "u16";
        case 4:
            return is_signed ? "i32" : "u32";
        default:
            return is_signed ? "i64" : "u64";
        }
    }

    template <class T> struct IsOptional : std::false_type {
    };
    template <class T> struct IsOptional<std::optional<T>> : std::true_type {
    };
} // namespace json_detail

template <class T>
requires std::integral<T> &&(!std::same_as<T, bool>)struct JsonRead<T> {
    static Result<T> read(const JsonView& v)
    {
        constexpr std::string_view expected = json_detail::integer_name<T>();
        switch (v.kind()) {
        case JsonKind::Unsigned:
            if (v.unsigned_number() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return static_cast<T>(v.unsigned_number());
            return fail(json_invalid_value(v, expected));
        case JsonKind::Signed: {
            const std::int64_t n = v.signed_number();
            if (std::in_range<T>(n))
                return static_cast<T>(n);
            return fail(json_invalid_value(v, expected));
        }
        default:
            return fail(json_invalid_type(v, expected));
        }
    }
};

template <class T> struct JsonRead<std::vector<T>> {
    static Result<std::vector<T>> read(const JsonView& v)
    {
        if (v.kind() != JsonKind::Array)
            return fail(json_invalid_type(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            KESTRUNE_TRY(element, JsonRead<T>::read(v.element(i)));
            out.push_back(std::move(element));
        }
        return out;
    }
};

// Null gives none; anything else must read as T (so the message names what T expects).
template <class T> struct JsonRead<std::optional<T>> {
    static Result<std::optional<T>> read(const JsonView& v)
    {
        if (v.is_null())
            return std::optional<T>();
        KESTRUNE_TRY(value, JsonRead<T>::read(v));
        return std::optional<T>(std::move(value));
    }
};

// Of a key given twice the last value counts, as for any free map.
template <class T> struct JsonRead<std::map<std::string, T>> {
    static Result<std::map<std::string, T>> read(const JsonView& v)
    {
        if (v.kind() != JsonKind::Object)
            return fail(json_invalid_type(v, "a map"));
        std::map<std::string, T> out;
        Status status = v.for_each_member([&](std::string_view key, const JsonView& value) -> Status {
            KESTRUNE_TRY(element, JsonRead<T>::read(value));
            out.insert_or_assign(std::string(key), std::move(element));
            return {};
        });
        if (!status)
            return fail(std::move(status.error()));
        return out;
    }
};

template <class T> Result<T> read_json_as(const JsonView& v)
{
    return JsonRead<T>::read(v);
}

// Reads strict JSON text as a T: syntax errors carry their position, reader errors read as from a value.
template <class T> Result<T> read_json_text_as(std::string_view text)
{
    KESTRUNE_TRY(tree, parse_json_tree(text));
    return JsonRead<T>::read(JsonView(tree));
}

// Reads one record from either form, after the record's fields are declared once:
//
//   static const auto reader = RecordReader<UserProfile>("UserProfile")
//                                  .field("name", &UserProfile::name)
//                                  .field("hide_name", &UserProfile::hide_name);
//
// Object form: members are matched by exact key; unknown keys are skipped whatever their value; a known key met
// twice fails ("duplicate field `k`", only possible from text); values are read as they come; afterwards the
// fields are checked in declared order and the first missing one fails ("missing field `k`"), except that a
// std::optional field that is missing stays none. Sequence form: an array of exactly the fields in declared
// order. Any other kind: "invalid type: ..., expected struct <Name>".
template <class R> class RecordReader {
public:
    explicit RecordReader(std::string_view name)
        : m_name(name)
    {
    }

    // A field read with JsonRead<T>.
    template <class T> RecordReader& field(std::string_view key, T R::*member)
    {
        return field(key, member, [](const JsonView& v) { return JsonRead<T>::read(v); });
    }

    // A field with a reader of its own: read_value(const JsonView&) -> Result<T>.
    template <class T, class Read> RecordReader& field(std::string_view key, T R::*member, Read read_value)
    {
        m_fields.push_back(Field { std::string(key), json_detail::IsOptional<T>::value,
            [member, read_value](const JsonView& v, R& out) -> Status {
                KESTRUNE_TRY(value, read_value(v));
                out.*member = std::move(value);
                return {};
            } });
        return *this;
    }

    const std::string& name() const { return m_name; }

    Result<R> read(const JsonView& v) const
    {
        switch (v.kind()) {
        case JsonKind::Object:
            return read_object(v);
        case JsonKind::Array:
            return read_sequence(v);
        default:
            return fail(json_invalid_type(v, "struct " + m_name));
        }
    }

    Result<R> read_text(std::string_view text) const
    {
        KESTRUNE_TRY(tree, parse_json_tree(text));
        return read(JsonView(tree));
    }

private:
    struct Field {
        std::string key;
        bool optional;
        std::function<Status(const JsonView&, R&)> read;
    };

    Result<R> read_object(const JsonView& v) const
    {
        R out {};
        std::vector<bool> seen(m_fields.size(), false);
        Status status = v.for_each_member([&](std::string_view key, const JsonView& value) -> Status {
            for (std::size_t i = 0; i < m_fields.size(); ++i) {
                if (m_fields[i].key != key)
                    continue;
                if (seen[i])
                    return fail(json_duplicate_field(key));
                seen[i] = true;
                return m_fields[i].read(value, out);
            }
            return {};
        });
        if (!status)
            return fail(std::move(status.error()));
        for (std::size_t i = 0; i < m_fields.size(); ++i)
            if (!seen[i] && !m_fields[i].optional)
                return fail(json_missing_field(m_fields[i].key));
        return out;
    }

    Result<R> read_sequence(const JsonView& v) const
    {
        R out {};
        const std::size_t length = v.size();
        for (std::size_t i = 0; i < m_fields.size(); ++i) {
            if (i >= length)
                return fail(json_invalid_length(
                    length, "struct " + m_name + " with " + std::to_string(m_fields.size()) + " elements"));
            KESTRUNE_TRY_VOID(m_fields[i].read(v.element(i), out));
        }
        if (length > m_fields.size())
            return fail(json_invalid_length(length, "fewer elements in array"));
        return out;
    }

    std::string m_name;
    std::vector<Field> m_fields;
};

// ---------------------------------------------------------------------------------------------------------------
// Writing JSON text. Inside strings only the double quote, the backslash and control characters are escaped
// (\b \f \n \r \t, others as \u00xx in lowercase); "/" and non-ASCII stay as they are. Invalid UTF-8 inside a
// string is written as U+FFFD, so writing never throws. Integers are written as integers, floats as the
// shortest text that reads back to the same 64-bit value (always with a "." or an exponent: 1.0, 1e300),
// non-finite floats as null.

enum class JsonLayout {
    Compact, // no whitespace at all
    Indented, // one member or element per line, two spaces per level, ": " after keys, empty [] and {}
};

template <class T> struct JsonWrite;

// A streaming writer. Records write themselves member by member, so a record nested in a document is indented at
// the document's level. No line break follows the last closing bracket.
class JsonWriter {
public:
    // depth: the nesting level of the value about to be written (for a value written inside another document).
    explicit JsonWriter(JsonLayout layout = JsonLayout::Compact, int depth = 0);

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view key);

    JsonWriter& string(std::string_view text);
    JsonWriter& boolean(bool value);
    JsonWriter& null();
    JsonWriter& floating(double value);
    template <std::integral T>
    requires(!std::same_as<T, bool>) JsonWriter& integer(T value)
    {
        if constexpr (std::is_signed_v<T>)
            return write_signed(static_cast<std::int64_t>(value));
        else
            return write_unsigned(static_cast<std::uint64_t>(value));
    }
    JsonWriter& value(const nlohmann::json& value);
    JsonWriter& value(const nlohmann::ordered_json& value);

    // Any type with a JsonWrite specialisation.
    template <class T> JsonWriter& write(const T& value)
    {
        JsonWrite<T>::write(*this, value);
        return *this;
    }
    template <class T> JsonWriter& member(std::string_view name, const T& value)
    {
        key(name);
        return write(value);
    }

    const std::string& text() const& { return m_out; }
    std::string take() { return std::move(m_out); }

private:
    void before_value();
    void new_line(std::size_t level);
    JsonWriter& write_signed(std::int64_t value);
    JsonWriter& write_unsigned(std::uint64_t value);
    template <class BasicJson> void write_basic(const BasicJson& value);

    JsonLayout m_layout;
    std::size_t m_base;
    std::vector<std::size_t> m_counts; // members or elements written so far, per open container
    bool m_after_key = false;
    std::string m_out;
};

template <> struct JsonWrite<std::string> {
    static void write(JsonWriter& w, const std::string& v) { w.string(v); }
};
template <> struct JsonWrite<std::string_view> {
    static void write(JsonWriter& w, std::string_view v) { w.string(v); }
};
template <std::size_t N> struct JsonWrite<char[N]> {
    static void write(JsonWriter& w, const char (&v)[N]) { w.string(std::string_view(v)); }
};
template <> struct JsonWrite<bool> {
    static void write(JsonWriter& w, bool v) { w.boolean(v); }
};
template <> struct JsonWrite<double> {
    static void write(JsonWriter& w, double v) { w.floating(v); }
};
template <> struct JsonWrite<float> {
    static void write(JsonWriter& w, float v) { w.floating(static_cast<double>(v)); }
};
template <std::integral T>
requires(!std::same_as<T, bool>) struct JsonWrite<T> {
    static void write(JsonWriter& w, T v) { w.integer(v); }
};
template <> struct JsonWrite<nlohmann::json> {
    static void write(JsonWriter& w, const nlohmann::json& v) { w.value(v); }
};
template <> struct JsonWrite<nlohmann::ordered_json> {
    static void write(JsonWriter& w, const nlohmann::ordered_json& v) { w.value(v); }
};
template <class T> struct JsonWrite<std::vector<T>> {
    static void write(JsonWriter& w, const std::vector<T>& v)
    {
        w.begin_array();
        for (const T& element : v)
            w.write(element);
        w.end_array();
    }
};
// None is written as null (a record that leaves the key out says so itself).
template <class T> struct JsonWrite<std::optional<T>> {
    static void write(JsonWriter& w, const std::optional<T>& v)
    {
        if (v)
            w.write(*v);
        else
            w.null();
    }
};
template <class T> struct JsonWrite<std::map<std::string, T>> {
    static void write(JsonWriter& w, const std::map<std::string, T>& v)
    {
        w.begin_object();
        for (const auto& [key, value] : v)
            w.member(key, value);
        w.end_object();
    }
};

// Whole values as text. Objects of nlohmann::json come out with their keys in ascending order, those of
// nlohmann::ordered_json in their insertion order.
std::string write_json_compact(const nlohmann::json& value);
std::string write_json_compact(const nlohmann::ordered_json& value);
std::string write_json_indented(const nlohmann::json& value);
std::string write_json_indented(const nlohmann::ordered_json& value);

// The shortest text that reads back as the same double: "1.0", "0.1", "1e300", "1.5e-7", "-0.0".
std::string format_json_float(double value);

} // namespace kestrune
