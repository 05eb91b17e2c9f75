#pragma once

#include <pugixml.hpp>

#include <string>
#include <string_view>

namespace kestrune {

// Office documents may bind their namespaces to any prefix ("w:", "x:", none), so elements are matched
// by local name.
inline std::string_view local_name(const pugi::xml_node& node)
{
    std::string_view name = node.name();
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

inline pugi::xml_node child_named(const pugi::xml_node& parent, std::string_view local)
{
    for (auto child = parent.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element && local_name(child) == local)
            return child;
    return {};
}

// An attribute by local name (office attributes carry prefixes such as "r:id" or "table:name").
inline pugi::xml_attribute attribute_named(const pugi::xml_node& node, std::string_view local)
{
    for (auto attr = node.first_attribute(); attr; attr = attr.next_attribute()) {
        std::string_view name = attr.name();
        const auto colon = name.find(':');
        if ((colon == std::string_view::npos ? name : name.substr(colon + 1)) == local)
            return attr;
    }
    return {};
}

// Parse options for office XML: whitespace-only text nodes are kept because a text element holding only
// spaces is content. Entities beyond the predefined ones are never expanded.
inline constexpr unsigned OFFICE_XML_PARSE = pugi::parse_default | pugi::parse_ws_pcdata;

// Parses a part, naming it in the error text.
inline bool parse_office_xml(
    pugi::xml_document& doc, const std::string& bytes, std::string_view part, std::string& error)
{
    const auto res = doc.load_buffer(bytes.data(), bytes.size(), OFFICE_XML_PARSE, pugi::encoding_auto);
    if (res)
        return true;
    error = std::string(part) + ": " + res.description() + " at offset " + std::to_string(res.offset);
    return false;
}

} // namespace kestrune
