#include "agent/tool_catalogue.hpp"

#include "agent/tool_router.hpp"
#include "custom_tools/custom_tools.hpp"
#include "knowledge/knowledge_base.hpp"
#include "tools/archive_tools.hpp"
#include "tools/converter_tools.hpp"
#include "tools/dialog_tools.hpp"
#include "tools/file_tools.hpp"
#include "tools/http_tool.hpp"
#include "tools/math_tools.hpp"
#include "tools/open_path_tools.hpp"
#include "tools/screenshot_tools.hpp"
#include "tools/system_tools.hpp"
#include "tools/weather_tool.hpp"
#include "tools/web_tools.hpp"

#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrune {

nlohmann::json to_model_tool(nlohmann::json definition)
{
    if (definition.is_object()) {
        if (auto schema = definition.find("input_schema"); schema != definition.end()) {
            nlohmann::json moved = std::move(*schema);
            definition.erase("input_schema");
            definition["parameters"] = std::move(moved);
        }
    }
    return nlohmann::json { { "type", "function" }, { "function", std::move(definition) } };
}

void append_model_tools(nlohmann::json& tools, const nlohmann::json& group)
{
    if (!group.is_array())
        return;
    for (const nlohmann::json& definition : group) {
        const auto tool_type = definition.is_object() ? definition.find("tool_type") : definition.end();
        const bool is_tool_server = tool_type != definition.end() && tool_type->is_string()
            && tool_type->get_ref<const std::string&>() == "mcp";
        if (!is_tool_server) {
            tools.push_back(to_model_tool(definition));
            continue;
        }
        // A tool server is offered through the tools it listed when it was saved, never itself.
        const auto cache = definition.find("mcp_tools_cache");
        if (cache == definition.end() || !cache->is_array())
            continue;
        for (const nlohmann::json& tool : *cache)
            tools.push_back(to_model_tool(tool));
    }
}

namespace {

    std::vector<nlohmann::json> built_in_groups()
    {
        return {
            file_tool_definitions(),
            web_tool_definitions(),
            system_tool_definitions(),
            math_tool_definitions(),
            screenshot_tool_definitions(),
            open_path_tool_definitions(),
            dialog_tool_definitions(),
            archive_tool_definitions(),
            http_tool_definitions(),
            weather_tool_definitions(),
            converter_tool_definitions(),
            knowledge_base_tool_definition(),
        };
    }

    // The name the model calls an element by; none when "function"."name" is missing or not a text.
    std::optional<std::string> model_tool_name(const nlohmann::json& tool)
    {
        const auto function = tool.find("function");
        if (function == tool.end() || !function->is_object())
            return std::nullopt;
        const auto name = function->find("name");
        if (name == function->end() || !name->is_string())
            return std::nullopt;
        return name->get<std::string>();
    }

    // The first of `keys` in `function` whose value is a JSON object.
    const nlohmann::json* object_under(const nlohmann::json& function, std::initializer_list<const char*> keys)
    {
        for (const char* key : keys)
            if (const auto value = function.find(key); value != function.end() && value->is_object())
                return &*value;
        return nullptr;
    }

    // An element as the model API defines a function tool: its name, its description and the schema of its
    // arguments, nothing else. A tool server names its schema "inputSchema", which a model does not read; a
    // stored script tool carries its script, runtime and server settings, which are no business of the model
    // server. A tool without a schema takes no arguments.
    nlohmann::json model_api_tool(const nlohmann::json& tool, std::string name)
    {
        const nlohmann::json& function = tool.at("function");
        const auto description = function.find("description");
        const nlohmann::json* schema = object_under(function, { "parameters", "inputSchema" });
        nlohmann::json entry = nlohmann::json::object();
        entry["name"] = std::move(name);
        entry["description"]
            = description != function.end() && description->is_string() ? *description : nlohmann::json("");
        entry["parameters"]
            = schema ? *schema : nlohmann::json { { "type", "object" }, { "properties", nlohmann::json::object() } };
        return nlohmann::json { { "type", "function" }, { "function", std::move(entry) } };
    }

} // namespace

nlohmann::json build_tool_list(const AppHandle& app)
{
    nlohmann::json tools = nlohmann::json::array();
    for (const nlohmann::json& group : built_in_groups())
        append_model_tools(tools, group);
    append_model_tools(tools, load_custom_tools(app));
    return tools;
}

nlohmann::json offered_tool_list(const AppHandle& app, const std::vector<std::string>& enabled_tools)
{
    nlohmann::json built_in = nlohmann::json::array();
    for (const nlohmann::json& group : built_in_groups())
        append_model_tools(built_in, group);
    nlohmann::json custom = nlohmann::json::array();
    append_model_tools(custom, load_custom_tools(app));

    // An element without a text name can never be called: the router finds no tool for it.
    nlohmann::json tools = nlohmann::json::array();
    std::set<std::string, std::less<>> taken;
    for (const nlohmann::json& tool : built_in) {
        std::optional<std::string> name = model_tool_name(tool);
        if (!name || is_switched_off(*name, enabled_tools))
            continue;
        taken.insert(*name);
        tools.push_back(model_api_tool(tool, std::move(*name)));
    }
    // A stored tool whose name the router serves itself (a built-in name or alias, switched off or not) or an
    // earlier stored tool already serves is never run: offering it would show the model two descriptions of
    // one name.
    for (const nlohmann::json& tool : custom) {
        std::optional<std::string> name = model_tool_name(tool);
        if (!name || built_in_tool_of(*name) || taken.contains(*name))
            continue;
        taken.insert(*name);
        tools.push_back(model_api_tool(tool, std::move(*name)));
    }
    return tools;
}

} // namespace kestrune
