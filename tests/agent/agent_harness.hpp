/*
 * Gives a test one place to set up and run the agent: the constructor saves a config that points
 * at the fake server, configure() edits the saved config, and run() or start() call the agent over
 * the same app handle. The stop flag and approval slot are shared with the run, so a test can act
 * on them while a run begun with start() is under way.
 */
#pragma once

// A research run against the fake model server, over a temporary data folder.

#include "agent/agent.hpp"
#include "agent/agent_texts.hpp"
#include "settings/config.hpp"
#include "support/fake_model_server.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace kestrune::agent_test {

using nlohmann::json;
using namespace std::chrono_literals;

inline ChatMessage message(std::string role, std::string content)
{
    return ChatMessage { std::move(role), std::move(content), std::nullopt, std::nullopt };
}

// A final answer: 100 bytes or more always ends a run.
inline const std::string LONG_ANSWER
    = "Kestrels are small falcons that hover in place while hunting, found on every continent except Antarctica.";

struct AgentHarness {
    TestApp app;
    FakeModelServer server;
    // Passed to each run and never reset here, so a flag set for one run still holds for the next.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ApprovalSlot> slot = std::make_shared<ApprovalSlot>();

    explicit AgentHarness(bool auto_approve = false, const std::string& base_suffix = "")
    {
        AppConfig config = default_config();
        config.ollama_base_url = server.base_url() + base_suffix;
        config.auto_approve_research = auto_approve;
        EXPECT_TRUE(save_config(app.handle(), config));
    }

    void configure(const std::function<void(AppConfig&)>& change)
    {
        AppConfig config = load_config(app.handle());
        change(config);
        EXPECT_TRUE(save_config(app.handle(), config));
    }

    Result<AgentResponse> run(std::vector<ChatMessage> messages, const std::string& model = "test-model")
    {
        return run_agent(app.handle(), model, std::move(messages), stop, slot);
    }

    // The lambda keeps `this`, so the harness must outlive the run; a future from std::async waits
    // for its task when destroyed. `mutable` lets the messages be moved on instead of copied.
    std::future<Result<AgentResponse>> start(std::vector<ChatMessage> messages, const std::string& model = "test-model")
    {
        return std::async(std::launch::async,
            [this, messages = std::move(messages), model]() mutable { return run(std::move(messages), model); });
    }

    // Waits until a run has put its plan into the approval slot.
    bool wait_for_plan(std::chrono::milliseconds timeout = 10s) const
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        // Polls every 5 ms; the deadline turns a run that never asks for approval into false
        // instead of a hung test.
        while (!slot->holds_sender()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // The conversation the model was shown in the i-th chat request.
    json messages_of(std::size_t i) const { return server.chat_bodies().at(i).at("messages"); }
};

inline std::vector<std::string> kinds_of(const std::vector<TraceStep>& trace)
{
    std::vector<std::string> kinds;
    for (const TraceStep& step : trace)
        kinds.push_back(step.role);
    return kinds;
}

} // namespace kestrune::agent_test
