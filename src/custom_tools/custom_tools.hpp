#pragma once

#include "core/cancel.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/app_handle.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// How to start one external tool server.
struct McpServerConfig {
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
};

// One user-defined tool: a script run by "node" or "python", or (tool_type "mcp") an external tool server.
struct CustomToolDefinition {
    std::string name;
    std::string description;
    std::string tool_type;
    nlohmann::json input_schema;
    std::optional<std::string> runtime;
    std::optional<std::string> script;
    std::optional<McpServerConfig> mcp_config;
    std::optional<nlohmann::json> mcp_tools_cache;
};

// Reads one definition from a parsed value (command arguments); the message is the reader's.
Result<CustomToolDefinition> read_custom_tool_definition(const JsonView& value);

// Every readable stored definition as a JSON array of objects with all eight keys (the catalogue's input).
nlohmann::json load_custom_tools(const AppHandle& app);

// Runs the custom tool (or external tool server's tool) that serves the name.
Result<nlohmann::json> call_custom_tool(
    const AppHandle& app, const std::string& name, const nlohmann::json& arguments, const CancelFlag& cancel);

// Command bodies. Results are JSON text.
std::string list_custom_tools(const AppHandle& app);
Status save_custom_tool(
    const AppHandle& app, CustomToolDefinition definition, const std::optional<std::string>& script_content);
Status delete_custom_tool(const AppHandle& app, const std::string& name);
Result<std::string> get_custom_tool_script(const AppHandle& app, const std::string& script_name);

} // namespace kestrune
