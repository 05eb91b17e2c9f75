/*
 * Keeps one stop flag per agent run and passes the user's decisions on to the runs. send_message
 * registers a run and hands its flag and the shared approval slot to run_agent; stop_chat,
 * approve_tool and reject_tool reach it through the same state. m_runs_mutex guards the list of
 * flags.
 */
#include "app/chat_control.hpp"

#include <algorithm>

namespace kestrune {

ChatControlState::RunTicket::RunTicket(ChatControlState& state, StopFlag flag)
    : m_state(state)
    , m_flag(std::move(flag))
{
}

ChatControlState::RunTicket::~RunTicket()
{
    m_state.end_run(m_flag);
}

std::unique_ptr<ChatControlState::RunTicket> ChatControlState::begin_run()
{
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(m_runs_mutex);
        m_runs.push_back(flag);
    }
    return std::make_unique<RunTicket>(*this, std::move(flag));
}

void ChatControlState::end_run(const StopFlag& flag)
{
    std::lock_guard lock(m_runs_mutex);
    // Compares pointers, not flag values, so only this run's entry goes even when several flags
    // are set.
    std::erase(m_runs, flag);
}

void ChatControlState::stop_all_runs()
{
    std::lock_guard lock(m_runs_mutex);
    for (const StopFlag& flag : m_runs)
        flag->store(true);
}

std::size_t ChatControlState::active_runs() const
{
    std::lock_guard lock(m_runs_mutex);
    return m_runs.size();
}

Result<AgentResponse> send_message(
    ChatControlState& state, const AppHandle& app, const std::string& model, std::vector<ChatMessage> messages)
{
    // Must stay in scope for the whole run: its destructor unregisters the run, also when
    // run_agent throws.
    const auto ticket = state.begin_run();
    return run_agent(app, model, std::move(messages), ticket->stop_flag(), state.pending_approval());
}

void stop_chat(ChatControlState& state)
{
    // Flags first, so a run woken by the denial below already finds itself stopped.
    state.stop_all_runs();
    // The result is ignored, since stopping with no plan waiting is no error.
    state.pending_approval()->answer(false);
}

Status approve_tool(ChatControlState& state)
{
    if (!state.pending_approval()->answer(true))
        return fail(std::string(NO_PENDING_APPROVAL));
    return {};
}

Status reject_tool(ChatControlState& state)
{
    if (!state.pending_approval()->answer(false))
        return fail(std::string(NO_PENDING_APPROVAL));
    return {};
}

} // namespace kestrune
