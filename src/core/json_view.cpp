/*
 * Reads a JSON value through one view, whether it sits in a node tree (`m_node`) or in an nlohmann
 * value (`m_value`), and turns it into C++ types. Where an accessor looks at both, a set `m_node`
 * wins. The accessors report no error for a wrong kind, so callers ask kind() first; the typed
 * JsonRead specialisations do so and build their refusal from describe(). The json_* helpers keep
 * the wording of such messages in one place.
 */
#include "core/json.hpp"

#include "core/utf8.hpp"

#include "core/json_value.hpp"

namespace kestrune {

namespace {

    // How reader messages show a found string: in double quotes, with quotes, backslashes and control characters
    // escaped (\n, \r, \t, \0, else \u{hex}).
    std::string quote_for_message(std::string_view text)
    {
        // Repaired first, so the loop can rely on 0xC2 being a lead byte with its second byte
        // behind it.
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
                    // Longer UTF-8 sequences pass through here byte by byte and come out
                    // unchanged.
                    out += static_cast<char>(c);
                }
            }
            ++i;
        }
        out += '"';
        return out;
    }

    // The library parses 5 as unsigned and -5 as signed, so the sign of an integer in the text
    // decides its kind.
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

    // Gives JsonView::string() something to refer to when the value is no string; a local would be
    // gone on return.
    const std::string& empty_string()
    {
        static const std::string empty;
        return empty;
    }

} // namespace

JsonKind JsonView::kind() const
{
    return m_node ? m_node->kind : kind_of(*m_value);
}

bool JsonView::boolean() const
{
    if (m_node)
        return m_node->boolean;
    // The kind is tested first because get<bool>() throws on other kinds; those read as false.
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
    // is_number_integer() also holds for unsigned values, so a stored 5 reads as 5 here although
    // its kind is Unsigned.
    return m_value->is_number_integer() ? m_value->get<std::int64_t>() : 0;
}

double JsonView::float_number() const
{
    if (m_node)
        return m_node->float_number;
    // Integers are not converted: a stored 3 gives 0.0 here. JsonRead<double> picks the right
    // accessor by kind instead.
    return m_value->is_number_float() ? m_value->get<double>() : 0.0;
}

// Apart from the shared empty string, the reference points into the viewed node or value and must
// not outlive it.
const std::string& JsonView::string() const
{
    if (m_node)
        return m_node->string;
    return m_value->is_string() ? m_value->get_ref<const std::string&>() : empty_string();
}

std::size_t JsonView::size() const
{
    if (m_node)
        return m_node->elements.size();
    // The library's size() also counts object members and gives 1 for a plain number, hence the
    // test for an array.
    return m_value->is_array() ? m_value->size() : 0;
}

// `index` must be below size(); the library's const operator[] makes no bounds check.
JsonView JsonView::element(std::size_t index) const
{
    if (m_node)
        return JsonView(m_node->elements[index]);
    return JsonView((*m_value)[index]);
}

nlohmann::json JsonView::to_json() const
{
    return m_node ? m_node->to_json() : *m_value;
}

// Goes straight to `m_value` without looking at `m_node`, so the view must be over an nlohmann
// value. A value that is no object has no members to visit and succeeds. Keys come in sorted
// order, as nlohmann::json stores them.
Status JsonView::for_each_value_member(const std::function<Status(std::string_view, const JsonView&)>& fn) const
{
    if (!m_value->is_object())
        return {};
    for (const auto& [key, value] : m_value->items())
        KESTRUNE_TRY_VOID(fn(std::string_view(key), JsonView(value)));
    return {};
}

// Scalars are shown with their value, arrays and objects by kind alone, which keeps messages short
// however large the value is.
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
        return "floating point `" + format_json_float(float_number()) + "`";
    case JsonKind::String:
        return "string " + quote_for_message(string());
    case JsonKind::Array:
        return "sequence";
    case JsonKind::Object:
        return "map";
    }
    // Reached only if kind() holds a value outside the cases above.
    return "null";
}

// For `true` where a string was wanted: "invalid type: boolean `true`, expected a string".
std::string json_invalid_type(const JsonView& found, std::string_view expected)
{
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
    // The key goes in as it is, without the escaping that describe() gives to string values.
    return "missing field `" + std::string(key) + "`";
}

std::string json_duplicate_field(std::string_view key)
{
    return "duplicate field `" + std::string(key) + "`";
}

Result<nlohmann::json> JsonRead<nlohmann::json>::read(const JsonView& v)
{
    return v.to_json();
}

Result<std::string> JsonRead<std::string>::read(const JsonView& v)
{
    // No conversion is tried: a number or null is refused, not turned into text.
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

// Integers are accepted where a float is wanted. Above 2^53 they may be rounded to the nearest
// double.
Result<double> JsonRead<double>::read(const JsonView& v)
{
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

// Integers are accepted here too, with less precision than for double: 16777217 becomes 16777216.
Result<float> JsonRead<float>::read(const JsonView& v)
{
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

} // namespace kestrune
