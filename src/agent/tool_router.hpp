#pragma once

#include "core/cancel.hpp"
#include "core/result.hpp"
#include "platform/app_handle.hpp"

#include <array>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// The built-in tools that the settings switch on and off (the names the settings dialog's tool tab lists).
// One switched off is neither offered to the model nor run; every other built-in tool always is.
inline constexpr std::array<std::string_view, 11> SWITCHABLE_TOOLS
    = { "web_search", "fetch_web_page", "query_knowledge_base", "read_file", "list_directory", "get_date_time",
          "get_system_info", "get_weather", "read_clipboard", "save_as_docx", "convert_markdown_to_html" };

// The built-in tool a name runs: the tool's own name, or the tool an alias stands for ("search" runs
// "web_search"); none for every other name, which goes to the custom tools.
std::optional<std::string_view> built_in_tool_of(std::string_view name);

// Whether the settings keep the built-in tool `tool` from the model: it is switchable and not enabled.
bool is_switched_off(std::string_view tool, const std::vector<std::string>& enabled_tools);

// Carries out one tool call of the model: the settings are read first, then the name is matched exactly
// (byte for byte, case-sensitive) against the built-in tools, their aliases and query_knowledge_base; the tool's
// arguments are read in a fixed order and the first required one that is missing or not a text ends the call
// with that argument's error text ("Path is required", ...). Arguments that are not a JSON object count as
// absent (a JSON text is never parsed). Every other name goes to the custom tools. The tool's result or error
// text comes back unchanged; an exception thrown by a tool becomes its error text. A built-in tool switched off
// in the settings is not run, under any of its names: the call fails with "Tool is switched off in the
// settings: " and the tool's name.
//
// `cancel` is handed to the tools that wait on the network, so stopping a run abandons their requests.
Result<nlohmann::json> call_tool(
    const AppHandle& app, const std::string& name, const nlohmann::json& arguments, const CancelFlag& cancel = {});

} // namespace kestrune
