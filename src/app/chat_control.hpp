#pragma once

#include "agent/agent.hpp"
#include "agent/approval.hpp"
#include "agent/chat_message.hpp"
#include "core/result.hpp"
#include "platform/app_handle.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrune {

// Couples the chat commands (send_message, stop_chat, approve_tool, reject_tool) to the agent runs. Registered
// once by setup_app.
//
// Runs may overlap (a message sent while a stopped run has not yet reached its next check), so each run has a
// stop flag of its own: a new run never clears the stop meant for an older one, and stop_chat stops every run
// that is going. There is one approval slot: a plan offered by one run displaces the plan another run still
// waits on, and that run takes it as a denial.
class ChatControlState {
public:
    using StopFlag = std::shared_ptr<std::atomic<bool>>;

    // A run's registration; unregisters the run when it goes.
    class RunTicket {
    public:
        RunTicket(ChatControlState& state, StopFlag flag);
        RunTicket(const RunTicket&) = delete;
        RunTicket& operator=(const RunTicket&) = delete;
        ~RunTicket();

        const StopFlag& stop_flag() const { return m_flag; }

    private:
        ChatControlState& m_state;
        StopFlag m_flag;
    };

    // Registers a new run with a clear stop flag of its own.
    std::unique_ptr<RunTicket> begin_run();

    // Sets the stop flag of every run that is going.
    void stop_all_runs();

    std::size_t active_runs() const;

    const std::shared_ptr<ApprovalSlot>& pending_approval() const { return m_pending_approval; }

private:
    void end_run(const StopFlag& flag);

    mutable std::mutex m_runs_mutex;
    std::vector<StopFlag> m_runs;
    std::shared_ptr<ApprovalSlot> m_pending_approval = std::make_shared<ApprovalSlot>();
};

inline constexpr std::string_view NO_PENDING_APPROVAL = "No pending tool approval";

// Runs one research run with a stop flag of its own and answers its AgentResponse, or the run's error text.
Result<AgentResponse> send_message(
    ChatControlState& state, const AppHandle& app, const std::string& model, std::vector<ChatMessage> messages);

// Stops every run that is going (each ends with "Interrupted." at its next check; a request in flight is
// abandoned), then answers a waiting plan with false. Never fails.
void stop_chat(ChatControlState& state);

// Answer the waiting plan with true or false; "No pending tool approval" when none waits.
Status approve_tool(ChatControlState& state);
Status reject_tool(ChatControlState& state);

} // namespace kestrune
