#pragma once

#include "platform/command.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json_value.hpp"

namespace kestrune {

// The answer channel of one command call in tests: records the first resolve or reject and lets the test wait
// for it.
class RecordingReply final : public CommandReply {
public:
    struct Answer {
        bool ok = false;
        std::string text; // the result's JSON text, or the error text

        // The result parsed as JSON (only for ok answers).
        nlohmann::json json() const { return nlohmann::json::parse(text); }
    };

    void resolve(std::string result_json) override;
    void reject(std::string error) override;

    // The answer, or none when it has not come within the time.
    std::optional<Answer> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    bool answered() const;

private:
    void set(Answer answer);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::optional<Answer> m_answer;
};

// A command call as the page would make it, with a recording reply.
struct PendingCall {
    bool taken = false; // what the dispatcher returned
    std::shared_ptr<RecordingReply> reply;

    std::optional<RecordingReply::Answer> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const
    {
        return reply->wait(timeout);
    }
};

// Hands the call to invoke_dispatcher and returns at once (task commands answer later).
PendingCall dispatch(const AppHandle& app, const std::string& name, nlohmann::json args = nlohmann::json::object());

// Dispatches and waits for the answer; a call that is refused or not answered in time fails the test's
// expectations through an empty optional.
std::optional<RecordingReply::Answer> invoke(
    const AppHandle& app, const std::string& name, nlohmann::json args = nlohmann::json::object());

} // namespace kestrune
