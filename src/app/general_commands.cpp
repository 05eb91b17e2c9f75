/*
 * Answers which tools of the catalogue are switched on, by matching each entry's nested name
 * against the enabled names in the settings.
 */
#include "app/general_commands.hpp"

#include "agent/tool_catalogue.hpp"
#include "settings/config.hpp"

#include <algorithm>

namespace kestrune {

namespace {

    // The name must be a string before it is read, because get<std::string> throws on other types.
    std::string tool_name_of(const nlohmann::json& entry)
    {
        if (!entry.is_object())
            return {};
        const auto function = entry.find("function");
        if (function == entry.end() || !function->is_object())
            return {};
        const auto name = function->find("name");
        if (name == function->end() || !name->is_string())
            return {};
        return name->get<std::string>();
    }

} // namespace

nlohmann::json filter_enabled_tools(const nlohmann::json& catalogue, const std::vector<std::string>& enabled_tools)
{
    nlohmann::json kept = nlohmann::json::array();
    // Looping over a JSON object would visit its member values, so anything but an array yields an
    // empty array.
    if (!catalogue.is_array())
        return kept;
    for (const nlohmann::json& entry : catalogue)
        if (std::ranges::find(enabled_tools, tool_name_of(entry)) != enabled_tools.end())
            kept.push_back(entry);
    return kept;
}

nlohmann::json get_tools(const AppHandle& app)
{
    const AppConfig config = load_config(app);
    return filter_enabled_tools(build_tool_list(app), config.enabled_tools);
}

} // namespace kestrune
