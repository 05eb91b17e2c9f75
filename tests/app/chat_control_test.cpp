/*
 * Drives the chat commands from outside: a message is dispatched as a pending call, its run asks a
 * fake model server, and a second command approves, rejects or stops it while it waits. The tests
 * first prepare the model's replies, then send, then wait until the run has reached its approval
 * or a held reply, because a command issued earlier would find nothing to act on. The
 * ChatControlState shared by fixture and app shows both the pending approval and the number of
 * active runs.
 */
#include "agent/agent_texts.hpp"
#include "app/chat_control.hpp"
#include "knowledge/rag_manager.hpp"
#include "settings/config.hpp"
#include "support/command_recorder.hpp"
#include "support/fake_model_server.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kestrune {
namespace {

    using nlohmann::json;
    using namespace std::chrono_literals;

    // Parentheses matter: with braces the 120 would be taken as a character and the text would
    // have only two.
    const std::string LONG_ANSWER(120, 'k');

    class ChatCommandsTest : public ::testing::Test {
    protected:
        // The saved configuration points at the fake server, so it has to be stored before the
        // first message is sent. The state goes in as a shared pointer, which lets a test look at
        // the same object the commands change.
        void SetUp() override
        {
            m_app.state().manage(std::make_shared<RagManager>());
            m_app.state().manage(m_state);
            AppConfig config = default_config();
            config.ollama_base_url = m_server.base_url();
            ASSERT_TRUE(save_config(m_app.handle(), config));
        }

        // Returns while the run may still be going, so the test can act on it before it calls
        // wait.
        PendingCall send(const std::string& text = "Tell me about kestrels")
        {
            return dispatch(m_app.handle(), "send_message",
                { { "model", "test-model" },
                    { "messages", json::array({ { { "role", "user" }, { "content", text } } }) } });
        }

        // A command without a result answers with the JSON text null and a refused one with its
        // error text, so one comparison covers both. The placeholder matches neither.
        std::string answer_of(const std::string& command)
        {
            const auto answer = invoke(m_app.handle(), command);
            return answer ? answer->text : "<not answered>";
        }

        // Polls every 5 ms and gives up after 10 seconds by returning false; the callers wrap it
        // in ASSERT_TRUE to end the test then.
        bool wait_until(const std::function<bool()>& condition)
        {
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (!condition()) {
                if (std::chrono::steady_clock::now() > until)
                    return false;
                std::this_thread::sleep_for(5ms);
            }
            return true;
        }

        std::shared_ptr<FakeReply> held_reply(const std::string& content, std::shared_ptr<ReplyGate> gate)
        {
            auto reply = std::make_shared<FakeReply>(FakeReply::json(FakeModelServer::chat_reply(content)));
            reply->gate = std::move(gate);
            return reply;
        }

        TestApp m_app;
        FakeModelServer m_server;
        std::shared_ptr<ChatControlState> m_state = std::make_shared<ChatControlState>();
    };

    TEST_F(ChatCommandsTest, ApproveOnceThenNothingIsPending)
    {
        m_server.enqueue_chat_message("PLAN: search");
        m_server.enqueue_chat_message(LONG_ANSWER);
        const PendingCall sending = send();
        // Approving before the run has stored its sender would be answered with
        // NO_PENDING_APPROVAL, so the test waits for it.
        ASSERT_TRUE(wait_until([&] { return m_state->pending_approval()->holds_sender(); }));
        EXPECT_EQ(answer_of("approve_tool"), "null");
        EXPECT_EQ(answer_of("approve_tool"), NO_PENDING_APPROVAL);

        const auto answer = sending.wait();
        ASSERT_TRUE(answer && answer->ok) << (answer ? answer->text : "");
        const json response = answer->json();
        EXPECT_EQ(response["answer"], LONG_ANSWER);
        // The extra parentheses keep the macro from splitting the braced value at its commas.
        EXPECT_EQ(
            response["trace"][3], (json { { "role", "user_action" }, { "content", ENGLISH_TEXTS.approved_notice } }));
        // The answer is the AgentResponse record: answer, then trace.
        EXPECT_TRUE(answer->text.starts_with(R"({"answer":")"));
        EXPECT_EQ(m_state->active_runs(), 0U);
    }

    TEST_F(ChatCommandsTest, RejectEndsThePlan)
    {
        EXPECT_EQ(answer_of("reject_tool"), NO_PENDING_APPROVAL);
        m_server.enqueue_chat_message("PLAN: search");
        const PendingCall sending = send();
        ASSERT_TRUE(wait_until([&] { return m_state->pending_approval()->holds_sender(); }));
        EXPECT_EQ(answer_of("reject_tool"), "null");
        // Only the plan was queued: a rejected run ends with a fixed text and needs no second
        // model reply.
        const auto answer = sending.wait();
        ASSERT_TRUE(answer && answer->ok);
        EXPECT_EQ(answer->json()["answer"], ENGLISH_TEXTS.not_approved_answer);
        EXPECT_EQ(answer_of("reject_tool"), NO_PENDING_APPROVAL);
    }

    TEST_F(ChatCommandsTest, StopWhileAPlanWaitsDeniesIt)
    {
        m_server.enqueue_chat_message("PLAN: search");
        const PendingCall sending = send();
        ASSERT_TRUE(wait_until([&] { return m_state->pending_approval()->holds_sender(); }));
        EXPECT_EQ(answer_of("stop_chat"), "null");
        const auto answer = sending.wait();
        ASSERT_TRUE(answer && answer->ok);
        const json response = answer->json();
        // A stop during the approval counts as a denial and gives the text for a refused plan,
        // while a stop during a model request gives "Interrupted."
        EXPECT_EQ(response["answer"], ENGLISH_TEXTS.not_approved_answer);
        EXPECT_EQ(response["trace"].back()["content"], ENGLISH_TEXTS.denied_notice);
        EXPECT_EQ(answer_of("approve_tool"), NO_PENDING_APPROVAL);
    }

    TEST_F(ChatCommandsTest, AnswersRacingForOneWaitingPlanTakeEffectOnce)
    {
        // Approvals and rejections sent at the same moment from many threads: the plan takes exactly one of them,
        // every other one finds nothing pending, and the run ends as that one answer says. The model plans first
        // and answers once the plan has been approved.
        m_server.set_chat_handler([](const RecordedRequest& request) {
            // A first request carries at most two messages, the one after an approval more. A
            // handler fits better than a queue, since a round takes two replies when approved and
            // one when rejected, and a leftover would reach the next round.
            const bool planned = nlohmann::json::parse(request.body)["messages"].size() > 2;
            return FakeReply::json(FakeModelServer::chat_reply(planned ? LONG_ANSWER : "PLAN: search"));
        });
        for (int round = 0; round < 5; ++round) {
            const PendingCall sending = send();
            ASSERT_TRUE(wait_until([&] { return m_state->pending_approval()->holds_sender(); }));
            std::vector<PendingCall> answers;
            // Even numbers approve and odd ones reject, which is how the loop after this one knows
            // the winner: if call 3 is taken, approved becomes false.
            for (int i = 0; i < 8; ++i)
                answers.push_back(dispatch(m_app.handle(), i % 2 ? "reject_tool" : "approve_tool"));
            int taken = 0;
            bool approved = false;
            for (int i = 0; i < 8; ++i) {
                const auto answer = answers[static_cast<std::size_t>(i)].wait();
                ASSERT_TRUE(answer);
                if (answer->ok) {
                    ++taken;
                    approved = i % 2 == 0;
                } else {
                    EXPECT_EQ(answer->text, NO_PENDING_APPROVAL);
                }
            }
            EXPECT_EQ(taken, 1) << "round " << round;
            const auto answer = sending.wait();
            ASSERT_TRUE(answer && answer->ok);
            EXPECT_EQ(answer->json()["answer"], approved ? LONG_ANSWER : ENGLISH_TEXTS.not_approved_answer)
                << "round " << round;
            EXPECT_EQ(m_state->active_runs(), 0U);
        }
    }

    TEST_F(ChatCommandsTest, StopInterruptsTheRunWaitingForTheModel)
    {
        // A stop with no run going stops nothing later.
        EXPECT_EQ(answer_of("stop_chat"), "null");

        auto gate = std::make_shared<ReplyGate>();
        m_server.enqueue_chat(*held_reply(LONG_ANSWER, gate));
        const PendingCall sending = send();
        // The gate is reached once the server holds the reply back, so the stop meets a run that
        // is waiting for the model. It stays closed until the answer is in, which therefore cannot
        // come from the model.
        ASSERT_TRUE(gate->wait_until_reached());
        EXPECT_EQ(m_state->active_runs(), 1U);
        EXPECT_EQ(answer_of("stop_chat"), "null");
        const auto answer = sending.wait(5s);
        ASSERT_TRUE(answer && answer->ok);
        EXPECT_EQ(answer->json(), (json { { "answer", "Interrupted." }, { "trace", json::array() } }));
        gate->open();

        // The next message runs normally.
        m_server.enqueue_chat_message(LONG_ANSWER);
        const auto next = send().wait();
        ASSERT_TRUE(next && next->ok);
        EXPECT_EQ(next->json()["answer"], LONG_ANSWER);
    }

    TEST_F(ChatCommandsTest, StopReachesEveryRunAndANewRunClearsNoOldStop)
    {
        auto gate = std::make_shared<ReplyGate>();
        m_server.enqueue_chat(*held_reply(LONG_ANSWER, gate));
        m_server.enqueue_chat(*held_reply(LONG_ANSWER, gate));
        const PendingCall first = send();
        const PendingCall second = send();
        // Both requests must have arrived before the stop, so that each run is stopped while it
        // waits for its own held reply.
        ASSERT_TRUE(m_server.http().wait_for_requests(2));
        ASSERT_TRUE(wait_until([&] { return m_state->active_runs() == 2; }));
        stop_chat(*m_state);
        for (const PendingCall* run : { &first, &second }) {
            const auto answer = run->wait(5s);
            ASSERT_TRUE(answer && answer->ok);
            EXPECT_EQ(answer->json()["answer"], "Interrupted.");
        }
        gate->open();

        // A run stopped while a tool works (here: reading a pipe nobody writes to yet) stays stopped when
        // another message is sent before the tool returns.
        TempDir dir;
        const std::filesystem::path pipe = dir / "pipe";
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        // Opening a pipe for writing alone would block until a reader comes; on Linux, read and
        // write together does not. While this descriptor is open, the tool's read sees no end of
        // file.
        const int writer = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        m_server.enqueue_chat_message(
            "", json::array({ FakeModelServer::tool_call("read_file", { { "path", pipe.string() } }) }));
        const PendingCall stopped = send();
        // The test takes two trace steps as the sign that the tool-call reply has been used, which
        // leaves the next queued reply to the new message.
        ASSERT_TRUE(wait_until([&] { return m_app.events().events_named("trace-step").size() >= 2; }));
        stop_chat(*m_state);
        m_server.enqueue_chat_message(LONG_ANSWER);
        const auto fresh_answer = send("another question").wait();
        // The new run has finished while the old one still sits in its tool, so the two did
        // overlap and the old stop had to survive the new start.
        EXPECT_FALSE(stopped.reply->answered());
        // One byte followed by the close gives the reader x and then the end of the file, so the
        // tool returns. Its result is kept in the trace although the run is stopped.
        ASSERT_EQ(::write(writer, "x", 1), 1);
        ::close(writer);
        const auto stopped_answer = stopped.wait();
        ASSERT_TRUE(stopped_answer && fresh_answer);
        EXPECT_EQ(fresh_answer->json()["answer"], LONG_ANSWER);
        const json stopped_response = stopped_answer->json();
        EXPECT_EQ(stopped_response["answer"], "Interrupted.");
        EXPECT_EQ(stopped_response["trace"].back()["content"], R"({"content":"x"})");
    }

    TEST_F(ChatCommandsTest, ASecondPlanDisplacesTheFirst)
    {
        m_server.enqueue_chat_message("PLAN: first");
        const PendingCall first = send();
        ASSERT_TRUE(wait_until([&] { return m_state->pending_approval()->holds_sender(); }));
        // Queued only now, so that the first run cannot take it. The denied first run asks nothing
        // more, which leaves the long answer for the second.
        m_server.enqueue_chat_message("PLAN: second");
        m_server.enqueue_chat_message(LONG_ANSWER);
        const PendingCall second = send();

        // The displaced run takes it as a denial; the approval reaches the run that waits now.
        const auto first_answer = first.wait();
        ASSERT_TRUE(first_answer && first_answer->ok);
        EXPECT_EQ(first_answer->json()["answer"], ENGLISH_TEXTS.not_approved_answer);
        // The approval must find the second run's sender in place, hence another wait.
        ASSERT_TRUE(wait_until([&] { return m_state->pending_approval()->holds_sender(); }));
        EXPECT_EQ(answer_of("approve_tool"), "null");
        const auto second_answer = second.wait();
        ASSERT_TRUE(second_answer && second_answer->ok);
        EXPECT_EQ(second_answer->json()["answer"], LONG_ANSWER);
    }

    TEST_F(ChatCommandsTest, ARunThatCannotReachTheModelFailsTheCall)
    {
        const std::string base = "http://127.0.0.1:" + std::to_string(unused_local_port());
        // Loading the configuration and changing one field keeps the other settings. Nothing
        // listens on the chosen port, so the connection is refused.
        AppConfig config = load_config(m_app.handle());
        config.ollama_base_url = base;
        ASSERT_TRUE(save_config(m_app.handle(), config));
        const auto answer = send().wait();
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->text, "error sending request for url (" + base + "/api/chat): connection refused");
        EXPECT_EQ(m_state->active_runs(), 0U);
    }

} // namespace
} // namespace kestrune
