#pragma once

#include "agent/approval.hpp"
#include "agent/chat_message.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/app_handle.hpp"

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// One recorded step of a research run; `role` is the step kind ("model_raw", "thought", "plan",
// "approval_required", "user_action", "executor", "tool_output").
struct TraceStep {
    std::string role;
    std::string content;

    friend bool operator==(const TraceStep&, const TraceStep&) = default;
};

// The result of a run: the answer (with the references appended, or the fixed text of an early end) and every
// step in recording order.
struct AgentResponse {
    std::string answer;
    std::vector<TraceStep> trace;

    friend bool operator==(const AgentResponse&, const AgentResponse&) = default;
};

inline constexpr int MAX_ROUNDS = 10;
// "tool_output" steps longer than this show only the output's size; the model and the log get it whole.
inline constexpr std::size_t TRACE_OUTPUT_LIMIT = 1000;

inline constexpr std::string_view INTERRUPTED_ANSWER = "Interrupted.";
inline constexpr std::string_view ROUNDS_EXHAUSTED_ANSWER = "Research complete. Please see logs.";
inline constexpr std::string_view MODEL_ERROR_PREFIX = "Model Error: ";
inline constexpr std::string_view TRACE_STEP_EVENT = "trace-step";

// One research run (see agent.cpp for the loop). `stop_flag` is the run's own: once set, the request or tool
// request in flight is abandoned and the run ends with "Interrupted." at the top of its next iteration. A plan
// that needs approval waits on `pending_approval`. Fails only when a chat request cannot be sent (with the HTTP
// client's error text).
Result<AgentResponse> run_agent(const AppHandle& app, const std::string& model, std::vector<ChatMessage> messages,
    std::shared_ptr<std::atomic<bool>> stop_flag, std::shared_ptr<ApprovalSlot> pending_approval);

// The answer followed, when any page was fetched, by "\n\n----- \n<header>\n" and one line "n. [url](url)\n" per
// URL in ascending byte order; the header's language is the answer's own.
std::string append_references(std::string answer, const std::set<std::string>& source_urls);

// {"role": ..., "content": ...} and {"answer": ..., "trace": [...]}, keys in this order.
void write_trace_step(JsonWriter& writer, const TraceStep& step);
void write_agent_response(JsonWriter& writer, const AgentResponse& response);
std::string write_agent_response_text(const AgentResponse& response);

template <> struct JsonWrite<TraceStep> {
    static void write(JsonWriter& w, const TraceStep& v) { write_trace_step(w, v); }
};
template <> struct JsonWrite<AgentResponse> {
    static void write(JsonWriter& w, const AgentResponse& v) { write_agent_response(w, v); }
};

} // namespace kestrune
