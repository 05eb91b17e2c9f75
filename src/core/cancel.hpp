#pragma once

#include <atomic>
#include <memory>

namespace kestrune {

// Set by whoever may stop a piece of work (stop_chat for an agent run); long waits (HTTP requests, child
// processes) poll it and give up when it is set. A null flag never cancels.
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

inline bool is_cancelled(const CancelFlag& flag)
{
    return flag && flag->load();
}

} // namespace kestrune
