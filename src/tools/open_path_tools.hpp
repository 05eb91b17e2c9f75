#pragma once

#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kestrune {

// The definition of open_path.
nlohmann::json open_path_tool_definitions();

// Hands a file, folder or URL to the desktop's default application through "xdg-open" (found on PATH),
// started directly with the path as its one argument (no shell sees it) and waited for.
// {"status": "success"} when it exits with 0; "Failed to open path" for any other end, and at once, without
// starting anything, for a path holding a double quote, a carriage return, a line feed or a NUL. When the
// opener cannot be started, the system's error text.
Result<nlohmann::json> open_path_tool(const std::string& path);

} // namespace kestrune
