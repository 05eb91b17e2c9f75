#pragma once

#include "core/cancel.hpp"
#include "core/result.hpp"
#include "platform/app_handle.hpp"

#include <nlohmann/json.hpp>
#include <string>

namespace kestrune {

// Carries out one tool call of the model: the settings are read first, then the name is matched exactly
// (byte for byte, case-sensitive) against the built-in tools, their aliases and query_knowledge_base; the tool's
// arguments are read in a fixed order and the first required one that is missing or not a text ends the call
// with that argument's error text ("Path is required", ...). Arguments that are not a JSON object count as
// absent (a JSON text is never parsed). Every other name goes to the custom tools. The tool's result or error
// text comes back unchanged; an exception thrown by a tool becomes its error text.
//
// `cancel` is handed to the tools that wait on the network, so stopping a run abandons their requests.
Result<nlohmann::json> call_tool(
    const AppHandle& app, const std::string& name, const nlohmann::json& arguments, const CancelFlag& cancel = {});

} // namespace kestrune
