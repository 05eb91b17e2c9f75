/*
 * Builds JSON text piece by piece in `m_out`, compact or indented. `m_counts` holds one entry per
 * open object or array with the number of items written so far, and before_value() uses it to
 * place commas and line breaks ahead of each item. In an object, key() must come before its value;
 * each begin needs its matching end. Whole nlohmann values go through write_basic(), which drives
 * the same calls recursively.
 */
#include "core/json.hpp"

#include "core/float_text.hpp"
#include "core/json_string.hpp"

#include "core/json_value.hpp"
#include <cmath>

namespace kestrune {

std::string format_json_float(double value)
{
    // JSON has no notation for infinities or NaN.
    if (!std::isfinite(value))
        return "null";
    char text[SHORTEST_FLOAT_MAX_CHARS];
    return std::string(text, format_shortest(value, text));
}

// A negative depth counts as 0; cast straight to std::size_t it would become a huge indent.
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
    // Two spaces a level: level 2 gives a line break and four spaces.
    m_out.append(2 * level, ' ');
}

void JsonWriter::before_value()
{
    // key() has already counted this member and placed its comma, so the value just follows on the
    // same line.
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    // A top-level value gets neither comma nor line break; two in a row would run together.
    if (m_counts.empty())
        return;
    // Tests the old count and then raises it: the first item sees 0 and gets no comma, the second
    // sees 1 and gets one.
    if (m_counts.back()++ > 0)
        m_out += ',';
    new_line(m_base + m_counts.size());
}

JsonWriter& JsonWriter::begin_object()
{
    before_value();
    m_out += '{';
    m_counts.push_back(0);
    return *this;
}

JsonWriter& JsonWriter::end_object()
{
    // Needs an open object: back() on an empty stack is undefined.
    const std::size_t count = m_counts.back();
    m_counts.pop_back();
    // The level is taken after the pop, so the brace lines up with the line that opened it. An
    // empty object stays "{}" on one line.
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
    // The stack keeps counts, not bracket kinds, so the caller must close an array with
    // end_array() and not end_object().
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
    // Set after before_value(), which would otherwise take the key itself for a value and skip its
    // comma.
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

// Serves both library types. Members are written in iteration order: sorted by key for json, as
// inserted for ordered_json. The recursion goes as deep as the value is nested.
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
        // The bytes 1 and 255 come out as [1,255].
        for (std::uint8_t byte : value.get_binary())
            write_unsigned(byte);
        end_array();
        break;
    }
    default:
        // Covers null and the library's discarded kind.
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
