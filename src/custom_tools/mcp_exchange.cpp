/*
 * Holds one exchange with an external tool server per call: it builds a JSON-RPC request line,
 * runs the server to its end through run_process and picks the reply out of the collected output.
 * Listing and calling share this path and differ in the request, the text of a start error and the
 * way they read the reply. No state is kept between exchanges, so each one starts a process of its
 * own.
 */
#include "custom_tools/mcp_exchange.hpp"

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/utf8.hpp"

#include <optional>
#include <vector>

namespace kestrune {

namespace {

    // Only chooses the wording when the server cannot be started; the run itself is the same for
    // both.
    enum class Operation { listing, call };

    // Whole seconds are written as seconds, anything else in milliseconds: 1000 gives "1 second",
    // 30000 gives "30 seconds" and 1500 gives "1500 ms".
    std::string limit_text(std::chrono::milliseconds limit)
    {
        if (limit.count() % 1000 == 0) {
            const auto seconds = limit.count() / 1000;
            return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
        }
        return std::to_string(limit.count()) + " ms";
    }

    // Runs the server with the request line and gives its whole output as text.
    Result<std::string> exchange(
        const McpServerConfig& config, const std::string& request, Operation operation, const ExchangeLimits& limits)
    {
        ProcessOptions options;
        options.program = config.command;
        options.args = config.args;
        for (const auto& [name, value] : config.env)
            options.extra_env.emplace_back(name, value);
        // The line feed goes as a write of its own, right after the request.
        options.input = std::vector<std::string> { request, "\n" };
        // Nothing on standard error is ever used; the null device takes any amount of it.
        options.capture_stderr = false;
        options.cancel = limits.cancel;
        options.time_limit = limits.time_limit;
        options.max_output_bytes = MAX_TOOL_OUTPUT_BYTES;

        auto run = run_process(options);
        if (!run) {
            switch (run.error().failure) {
            case ProcessFailure::start:
                if (operation == Operation::listing)
                    return fail("Failed to spawn MCP server for listing: " + run.error().text);
                return fail("Failed to spawn MCP server (" + config.command + "): " + run.error().text);
            case ProcessFailure::write:
            case ProcessFailure::read:
                return fail(run.error().text);
            case ProcessFailure::cancelled:
                return fail("MCP server was stopped: the run was cancelled");
            case ProcessFailure::timed_out:
                // The limit is read without a check, which relies on run_process reporting a
                // timeout only when a limit was set.
                return fail("MCP server did not finish within " + limit_text(*limits.time_limit) + " and was stopped");
            case ProcessFailure::too_much_output:
                return fail(too_much_output_text("MCP server"));
            }
        }
        // The whole output is checked before it is split, so one invalid byte fails the exchange
        // even when it sits in a line outside the reply.
        if (!is_valid_utf8(run->stdout_bytes))
            return fail("stream did not contain valid UTF-8");
        return std::move(run->stdout_bytes);
    }

    // A tool that ran and failed says so inside its result ("isError": true, the reason as text content): the
    // reason, its text parts one per line, or the whole result when it gives no text.
    std::optional<std::string> tool_failure_text(const nlohmann::json& result)
    {
        if (!result.is_object())
            return std::nullopt;
        // Only the boolean true marks a failure; the string "true" or the number 1 leaves the
        // result an ordinary one.
        const auto is_error = result.find("isError");
        if (is_error == result.end() || !is_error->is_boolean() || !is_error->get<bool>())
            return std::nullopt;
        std::string text;
        // Tells "no text part" from "an empty text part": a single empty part gives an empty
        // reason, not the whole result.
        bool any = false;
        if (const auto content = result.find("content"); content != result.end() && content->is_array()) {
            for (const nlohmann::json& part : *content) {
                if (!part.is_object())
                    continue;
                const auto part_text = part.find("text");
                if (part.value("type", "") != "text" || part_text == part.end() || !part_text->is_string())
                    continue;
                if (any)
                    text += '\n';
                text += part_text->get_ref<const std::string&>();
                any = true;
            }
        }
        return any ? text : write_json_compact(result);
    }

} // namespace

std::string mcp_request_text(std::string_view method, const nlohmann::json& params)
{
    // nlohmann::json keeps object keys sorted, so the order of these assignments does not affect
    // the text.
    nlohmann::json request = nlohmann::json::object();
    // One process gets one request, so a fixed id is enough. find_mcp_reply looks for the same
    // number, and the two must change together.
    request["id"] = 1;
    request["jsonrpc"] = "2.0";
    request["method"] = std::string(method);
    request["params"] = params;
    return write_json_compact(request);
}

// Skips lines that are not JSON objects, such as log output, and messages with another id or none,
// such as notifications. The first match wins.
std::optional<nlohmann::json> find_mcp_reply(std::string_view output)
{
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        std::string_view line
            = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // For "a\nb" the first line ends at 1 and the next starts at 2; that one has no line feed,
        // so start becomes 3, the size, and the loop ends.
        start = end == std::string_view::npos ? output.size() : end + 1;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        auto value = parse_json_value(line);
        if (!value || !value->is_object())
            continue;
        auto id = value->find("id");
        // The type is tested first because nlohmann::json compares numbers across types, and an id
        // of 1.0 would otherwise equal 1.
        if (id != value->end() && id->is_number_integer() && *id == 1)
            return std::move(*value);
    }
    return std::nullopt;
}

Result<nlohmann::json> list_mcp_server_tools(const McpServerConfig& config, const ExchangeLimits& limits)
{
    const std::string request = mcp_request_text("tools/list", nlohmann::json::object());
    KESTRUNE_TRY(output, exchange(config, request, Operation::listing, limits));
    auto reply = find_mcp_reply(output);
    if (!reply)
        return fail("No valid tools/list response from MCP server");
    auto result = reply->find("result");
    if (result == reply->end() || !result->is_object())
        return nlohmann::json(nullptr);
    auto tools = result->find("tools");
    if (tools == result->end())
        return nlohmann::json(nullptr);
    return *tools;
}

Result<nlohmann::json> call_mcp_server_tool(const McpServerConfig& config, const std::string& tool_name,
    const nlohmann::json& arguments, const ExchangeLimits& limits)
{
    nlohmann::json params = nlohmann::json::object();
    params["arguments"] = arguments;
    params["name"] = tool_name;
    const std::string request = mcp_request_text("tools/call", params);
    KESTRUNE_TRY(output, exchange(config, request, Operation::call, limits));
    auto reply = find_mcp_reply(output);
    // Standard error is discarded, so the output is the only trace of what the server said; it
    // goes into the message whole.
    if (!reply)
        return fail("No valid JSON-RPC response from MCP server. Output: " + output);
    // Looked at before the result, so a reply that carries both counts as failed.
    if (auto error = reply->find("error"); error != reply->end())
        return fail("MCP Error: " + write_json_compact(*error));
    if (auto result = reply->find("result"); result != reply->end()) {
        // Passed on as a result, the model would read a refusal as data and the log would call it a success.
        if (auto failure = tool_failure_text(*result))
            return fail(std::move(*failure));
        return *result;
    }
    // A reply with neither error nor result still counts as a finished call.
    return nlohmann::json(nullptr);
}

} // namespace kestrune
