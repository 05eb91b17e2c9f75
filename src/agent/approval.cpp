#include "agent/approval.hpp"

#include <utility>

namespace kestrune {

std::future<bool> ApprovalSlot::offer()
{
    std::promise<bool> sender;
    std::future<bool> receiver = sender.get_future();
    std::optional<std::promise<bool>> displaced;
    {
        std::lock_guard lock(m_mutex);
        displaced = std::exchange(m_sender, std::move(sender));
    }
    // `displaced` is destroyed here, outside the lock: its receiver wakes up with a broken promise.
    return receiver;
}

bool ApprovalSlot::answer(bool approved)
{
    std::lock_guard lock(m_mutex);
    if (!m_sender)
        return false;
    std::promise<bool> sender = std::move(*m_sender);
    m_sender.reset();
    sender.set_value(approved);
    return true;
}

bool ApprovalSlot::holds_sender() const
{
    std::lock_guard lock(m_mutex);
    return m_sender.has_value();
}

bool wait_for_approval(std::future<bool>& receiver)
{
    try {
        return receiver.get();
    } catch (const std::future_error&) {
        return false; // the sender was dropped without an answer
    }
}

} // namespace kestrune
