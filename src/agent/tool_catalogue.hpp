#pragma once

#include "platform/app_handle.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace kestrune {

// Every tool the model is offered, as {"type": "function", "function": definition} with the definition's
// "input_schema" moved under "parameters", in a fixed order: the file, web, system, math, screenshot, open-path,
// dialog, archive, HTTP, weather and converter groups, query_knowledge_base, then the stored custom tools (an
// external tool server contributes the tools of its cached list, never itself). Nothing is filtered or merged;
// the custom tools are read anew on every call.
nlohmann::json build_tool_list(const AppHandle& app);

// The list a research run offers the model: the catalogue of build_tool_list without the built-in tools that
// `enabled_tools` switches off, and with each name once, as the router runs it: a stored tool named like a
// built-in tool or one of its aliases, or like an earlier stored tool, is left out, and so is an element without
// a text name. Each element is {"type": "function", "function": {"name", "description", "parameters"}} and holds
// nothing else: "parameters" is the element's schema ("parameters", else a tool server's "inputSchema", when that
// is an object; else {"type": "object", "properties": {}}), "description" its text or "" without one.
nlohmann::json offered_tool_list(const AppHandle& app, const std::vector<std::string>& enabled_tools);

// One catalogue element made from a definition: "input_schema" (when there is one) moved under "parameters",
// replacing what was there, every other key kept; then the wrapping.
nlohmann::json to_model_tool(nlohmann::json definition);

// Appends the elements one group of definitions contributes: nothing when the group is not an array; for a
// definition whose tool_type is exactly "mcp", one element per entry of its mcp_tools_cache (when that is an
// array); for every other definition, one element.
void append_model_tools(nlohmann::json& tools, const nlohmann::json& group);

} // namespace kestrune
