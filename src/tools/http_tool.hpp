#pragma once

#include "core/cancel.hpp"
#include "core/result.hpp"

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kestrune {

inline constexpr std::chrono::milliseconds HTTP_REQUEST_TIMEOUT = std::chrono::seconds(30);
// Larger replies are treated like a body that cannot be read (the result holds the "not JSON" marker).
inline constexpr std::size_t HTTP_REQUEST_MAX_BODY_BYTES = std::size_t { 10 } * 1024 * 1024;

// The definition of http_request for the model's tool catalogue.
nlohmann::json http_tool_definitions();

// Sends one GET, POST, PUT or DELETE (method compared after upper-casing) with the optional headers and
// JSON body, and answers {"status": code, "data": the reply's JSON or {"error": "Response not JSON"}}.
// The status is never judged; errors are "Unsupported method" and the HTTP client's texts.
Result<nlohmann::json> http_request_tool(const std::string& method, const std::string& url,
    const std::optional<nlohmann::json>& body, const std::optional<std::map<std::string, std::string>>& headers,
    const CancelFlag& cancel, std::chrono::milliseconds timeout = HTTP_REQUEST_TIMEOUT);

} // namespace kestrune
