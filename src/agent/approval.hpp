#pragma once

#include <future>
#include <mutex>
#include <optional>

namespace kestrune {

// The one place where a research plan waits for the user's answer. A run that needs approval offers a new
// one-shot channel here and waits on its receiving end; approve_tool, reject_tool and stop_chat take the sender
// out and answer through it. The lock is held only to put in, take out or answer, never while anyone waits.
class ApprovalSlot {
public:
    // Stores the sender of a new channel and returns its receiver. A sender still stored (another run's plan) is
    // dropped, so that run's receiver sees a closed channel, which counts as a denial.
    std::future<bool> offer();

    // Takes the stored sender out and sends the answer through it (a receiver that is gone loses it silently).
    // False when no sender was stored.
    bool answer(bool approved);

    bool holds_sender() const;

private:
    mutable std::mutex m_mutex;
    std::optional<std::promise<bool>> m_sender;
};

// What a run reads from its receiver: true only for an approval; a closed channel is a denial.
bool wait_for_approval(std::future<bool>& receiver);

} // namespace kestrune
