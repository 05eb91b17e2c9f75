/*
 * Sends a command to invoke_dispatcher with a recording reply attached, keeps the first answer
 * under a mutex, and lets the test thread block until that answer arrives or the time runs out.
 */
#include "support/command_recorder.hpp"

#include "app/dispatcher.hpp"

namespace kestrune {

void RecordingReply::resolve(std::string result_json)
{
    set(Answer { true, std::move(result_json) });
}

void RecordingReply::reject(std::string error)
{
    set(Answer { false, std::move(error) });
}

void RecordingReply::set(Answer answer)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_answer)
            return; // only the first answer counts
        m_answer = std::move(answer);
    }
    // Notifies after the lock is released, so a woken waiter need not block on the mutex again.
    m_cv.notify_all();
}

std::optional<RecordingReply::Answer> RecordingReply::wait(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    // The predicate also covers an answer given before the wait began; after a timeout the copy
    // returned is still empty.
    m_cv.wait_for(lock, timeout, [&] { return m_answer.has_value(); });
    return m_answer;
}

bool RecordingReply::answered() const
{
    std::lock_guard lock(m_mutex);
    return m_answer.has_value();
}

PendingCall dispatch(const AppHandle& app, const std::string& name, nlohmann::json args)
{
    PendingCall pending { false, std::make_shared<RecordingReply>() };
    CommandCall call;
    call.name = name;
    call.args = std::move(args);
    call.reply = pending.reply;
    pending.taken = invoke_dispatcher(app, call);
    return pending;
}

std::optional<RecordingReply::Answer> invoke(const AppHandle& app, const std::string& name, nlohmann::json args)
{
    PendingCall pending = dispatch(app, name, std::move(args));
    // A refused call is not waited for, as no answer is expected.
    if (!pending.taken)
        return std::nullopt;
    return pending.wait();
}

} // namespace kestrune
