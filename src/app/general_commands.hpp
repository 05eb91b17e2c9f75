#pragma once

#include "platform/app_handle.hpp"

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace kestrune {

// The catalogue entries whose "function"."name" (the empty text when missing or not a text) is one of the
// enabled names, compared whole and case-sensitively, in the catalogue's order and unchanged.
nlohmann::json filter_enabled_tools(const nlohmann::json& catalogue, const std::vector<std::string>& enabled_tools);

// The answer of get_tools: the whole catalogue filtered by the settings' enabled_tools.
nlohmann::json get_tools(const AppHandle& app);

} // namespace kestrune
