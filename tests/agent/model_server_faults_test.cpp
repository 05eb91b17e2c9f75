// A model server that misbehaves: it drops the connection, answers slowly, or answers with something that is not
// a chat reply. A run either ends with an answer that says what went wrong or fails the call with the HTTP
// client's text; it never hangs, crashes or passes garbage on as an answer.

#include "agent_harness.hpp"

namespace kestrune::agent_test {
namespace {

    TEST(ModelServerFaults, ConnectionLostOrGarbageInsteadOfAReply)
    {
        FakeReply dropped;
        dropped.drop = true;
        FakeReply head_only = FakeReply::json(FakeModelServer::chat_reply(LONG_ANSWER));
        head_only.truncate_after = 0;
        FakeReply mid_body = FakeReply::json(FakeModelServer::chat_reply(LONG_ANSWER));
        mid_body.truncate_after = 40;
        FakeReply not_http;
        not_http.raw = std::string("\x16\x03\x01\x02\x00garbage\r\n\r\n", 17);
        FakeReply binary = FakeReply::text(std::string("\xFF\xFE{\x00\"", 5), "application/json");
        FakeReply wrong_length;
        wrong_length.raw = "HTTP/1.1 200 OK\r\nContent-Length: nope\r\nConnection: close\r\n\r\n{}";
        const struct {
            const char* what;
            FakeReply reply;
            Result<std::string> answer_prefix;
        } cases[] = {
            { "connection closed without a reply", dropped, fail("error sending request for url (") },
            { "head sent, then the connection closed", head_only,
                "Model Error: error reading response body for url (" },
            { "connection closed in the middle of the body", mid_body,
                "Model Error: error reading response body for url (" },
            { "bytes that are not HTTP", not_http, fail("error sending request for url (") },
            { "a body that is not text", binary, "Model Error: error decoding response body" },
            { "a head that cannot be read", wrong_length, fail("error sending request for url (") },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            AgentHarness h;
            h.server.enqueue_chat(c.reply);
            h.server.enqueue_chat_message(LONG_ANSWER);
            const auto response = h.run({ message("user", "hi") });
            if (c.answer_prefix) {
                ASSERT_TRUE(response) << response.error();
                EXPECT_TRUE(response->answer.starts_with(*c.answer_prefix)) << response->answer;
            } else {
                ASSERT_FALSE(response) << response->answer;
                EXPECT_TRUE(response.error().starts_with(c.answer_prefix.error())) << response.error();
            }
            EXPECT_EQ(h.server.chat_requests().size(), 1U) << "a failed request is not sent again";
        }
    }

    TEST(ModelServerFaults, SlowRepliesAreWaitedForUnlessTheRunIsStopped)
    {
        {
            // Chat requests have no time limit: a model that thinks long is waited for, head and body alike.
            AgentHarness h;
            FakeReply slow_head = FakeReply::json(FakeModelServer::chat_reply("PLAN: look"));
            slow_head.delay = 1500ms;
            FakeReply slow_body = FakeReply::json(FakeModelServer::chat_reply(LONG_ANSWER));
            slow_body.body_delay = 1500ms;
            h.server.enqueue_chat(slow_head);
            h.server.enqueue_chat(slow_body);
            h.configure([](AppConfig& config) { config.auto_approve_research = true; });
            const auto response = h.run({ message("user", "hi") });
            ASSERT_TRUE(response) << response.error();
            EXPECT_EQ(response->answer, LONG_ANSWER);
        }
        {
            // A stop while the body trickles in ends the run at once.
            AgentHarness h;
            auto gate = std::make_shared<ReplyGate>();
            FakeReply stalled = FakeReply::json(FakeModelServer::chat_reply(LONG_ANSWER));
            stalled.body_delay = 60s;
            stalled.gate = gate;
            h.server.enqueue_chat(stalled);
            gate->open();
            auto running = h.start({ message("user", "hi") });
            ASSERT_TRUE(gate->wait_until_reached());
            std::this_thread::sleep_for(200ms);
            const auto stopped_at = std::chrono::steady_clock::now();
            h.stop->store(true);
            ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
            EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 5s);
            const auto response = running.get();
            ASSERT_TRUE(response) << response.error();
            EXPECT_EQ(response->answer, INTERRUPTED_ANSWER);
        }
    }

} // namespace
} // namespace kestrune::agent_test
