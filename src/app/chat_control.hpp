#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

namespace kestrune {

// Couples the chat commands (send_message, stop_chat, approve_tool, reject_tool) to the agent loop.
// Registered once by setup_app.
struct ChatControlState {
    std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);

    struct ApprovalSlot {
        std::mutex mutex;
        std::optional<std::promise<bool>> sender;
    };
    std::shared_ptr<ApprovalSlot> pending_approval = std::make_shared<ApprovalSlot>();
};

} // namespace kestrune
