#pragma once

// One request to an external tool server: the server is started, receives one line of compact JSON-RPC 2.0 and
// the end of its input, is read until it closes its output and is waited for; the reply is the first output line
// that parses as JSON with "id" the integer 1.

#include "core/cancel.hpp"
#include "core/result.hpp"
#include "custom_tools/custom_tools.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kestrune {

// What may end an exchange early. Either way the server's whole process group is killed.
struct ExchangeLimits {
    CancelFlag cancel;
    std::optional<std::chrono::milliseconds> time_limit;
};

// The request line without its line feed: {"id":1,"jsonrpc":"2.0","method":...,"params":...}, keys in ascending
// order at every level.
std::string mcp_request_text(std::string_view method, const nlohmann::json& params);

// The reply in a server's whole output, if a line holds one.
std::optional<nlohmann::json> find_mcp_reply(std::string_view output);

// "tools/list": the reply's result.tools, whatever it is, or null when the reply has no object result or the
// result has no "tools".
Result<nlohmann::json> list_mcp_server_tools(const McpServerConfig& config, const ExchangeLimits& limits = {});

// "tools/call" with the arguments and the tool name: the reply's result (null when it has none), or "MCP Error: "
// with the reply's error. A result with "isError": true is the tool's failure: its error text is the text parts
// of its "content", one per line, or the whole result as compact JSON when it has none.
Result<nlohmann::json> call_mcp_server_tool(const McpServerConfig& config, const std::string& tool_name,
    const nlohmann::json& arguments, const ExchangeLimits& limits = {});

} // namespace kestrune
