#pragma once

#include "core/cancel.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/app_handle.hpp"

#include "core/json_value.hpp"
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// Most output a script tool or an external tool server may write in one run: one that keeps writing is stopped
// there rather than left to use up the program's memory.
inline constexpr std::size_t MAX_TOOL_OUTPUT_BYTES = std::size_t { 64 } << 20;

// "the script wrote more than 64 MiB and was stopped" for a writer named "the script".
std::string too_much_output_text(std::string_view writer);

// How to start one external tool server.
struct McpServerConfig {
    std::string command;
    std::vector<std::string> args;
    // Added to the inherited environment. Plain values here; a definition file holds them sealed.
    std::map<std::string, std::string> env;
};

// One user-defined tool: a script run by "node" or "python" (started as "python3" where that is installed), or
// (tool_type "mcp") an external tool server.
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

// Both records read strictly, from an object (unknown keys skipped, a field given twice refused, null in an
// optional field read as absent) or from an array of all their fields in order.
template <> struct JsonRead<McpServerConfig> {
    static Result<McpServerConfig> read(const JsonView& v);
};
template <> struct JsonRead<CustomToolDefinition> {
    static Result<CustomToolDefinition> read(const JsonView& v);
};

// Reads one definition from a parsed value (command arguments); the message is the reader's.
Result<CustomToolDefinition> read_custom_tool_definition(const JsonView& value);

// The folder "custom_tools" of the data folder, created with its parents when nothing is there yet.
Result<std::filesystem::path> custom_tools_dir(const AppHandle& app);

// True for the names of definition files: the extension (after the last dot that is not the first character)
// is exactly "json".
bool is_definition_file_name(std::string_view file_name);

// Reads the text of one definition file (strict JSON, UTF-8, nothing but white space around the value). Sealed
// environment values come back plain.
Result<CustomToolDefinition> parse_custom_tool_definition(const AppHandle& app, std::string_view text);

// The text of a definition file: two-space indent, the eight fields in order with null for absent ones, keys
// inside input_schema and mcp_tools_cache in ascending order, environment values sealed. Fails only when the
// values cannot be sealed.
Result<std::string> write_custom_tool_definition(const AppHandle& app, const CustomToolDefinition& definition);

// The definition as one element of the list: all eight keys in ascending order, null for absent ones.
nlohmann::json custom_tool_to_json(const CustomToolDefinition& definition);

// Every readable stored definition as a JSON array of objects with all eight keys (the catalogue's input).
nlohmann::json load_custom_tools(const AppHandle& app);

// The first definition of the folder, in listing order, that serves the tool name: a server definition by the
// names in its cached tool list, any other by its own name.
std::optional<CustomToolDefinition> find_custom_tool(
    const AppHandle& app, const std::filesystem::path& folder, const std::string& name);

// Runs a script tool with the arguments as compact JSON text; the run is killed when cancel is set.
Result<nlohmann::json> run_script_tool(const CustomToolDefinition& definition, const std::filesystem::path& folder,
    const nlohmann::json& arguments, const CancelFlag& cancel = {});

// Runs the custom tool (or external tool server's tool) that serves the name. Setting cancel kills the script or
// server (with everything it started) and ends the call with an error text.
Result<nlohmann::json> call_custom_tool(
    const AppHandle& app, const std::string& name, const nlohmann::json& arguments, const CancelFlag& cancel);

// Command bodies. list_custom_tools answers JSON text (the array of load_custom_tools); get_custom_tool_script
// answers the script's own text, for the dispatcher to send as a JSON string. Refused file names, folder errors and
// write errors come back as error texts.
std::string list_custom_tools(const AppHandle& app);
Status save_custom_tool(
    const AppHandle& app, CustomToolDefinition definition, const std::optional<std::string>& script_content);
Status delete_custom_tool(const AppHandle& app, const std::string& name);
Result<std::string> get_custom_tool_script(const AppHandle& app, const std::string& script_name);

} // namespace kestrune
