// The fake model server is what every later test of the agent, the model-server commands and the knowledge
// base stands on; these tests pin down the behaviour those tests rely on, in-process and as a program.

#include "support/fake_model_server.hpp"

#include "core/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// posix_spawn takes the child's environment as an argument; passing this variable hands on the
// test's own.
extern char** environ;

namespace kestrune {
namespace {

    using namespace std::chrono_literals;

    TEST(FakeModelServer, AnswersWithDefaultsUntilScripted)
    {
        FakeModelServer server;
        const HttpClient client;
        EXPECT_EQ(client.get(server.base_url() + "/api/tags")->json().value(),
            (nlohmann::json { { "models", nlohmann::json::array() } }));
        // With neither a queued reply nor a handler, a chat request gets an error that says so
        // instead of an invented answer.
        const auto chat = client.post_json(server.base_url() + "/api/chat", { { "model", "m" } });
        EXPECT_EQ(chat->status, 500);
        EXPECT_EQ(chat->json().value(), (nlohmann::json { { "error", "no scripted chat reply" } }));
        EXPECT_EQ(client.post_json(server.base_url() + "/api/embeddings", { { "prompt", "x" } })->status, 500);

        server.set_models({ "llama3:8b", "qwen2:7b" });
        const auto tags = client.get(server.base_url() + "/api/tags")->json().value();
        EXPECT_EQ(tags["models"][1]["name"], "qwen2:7b");
        // Counts both calls, the one before set_models as well, so changing the models does not
        // clear the record.
        EXPECT_EQ(server.tags_requests().size(), 2U);
    }

    // The handler is set before the first request, yet both queued replies are used first; the
    // third request, with the queue empty, reaches the handler.
    TEST(FakeModelServer, ChatRepliesAreUsedOnceInOrderAndRequestsRecorded)
    {
        FakeModelServer server;
        const auto call = FakeModelServer::tool_call("web_search", { { "query", "tokyo" } }, "call_1");
        server.enqueue_chat_message("PLAN: search", nlohmann::json::array({ call }));
        // The request itself succeeds with this reply; the failure comes when the client decodes
        // the body as JSON.
        server.enqueue_chat(FakeReply::text("not json", "text/plain"));
        server.set_chat_handler(
            [](const RecordedRequest&) { return FakeReply::json(FakeModelServer::chat_reply("from the handler")); });

        const HttpClient client;
        const std::string url = server.base_url() + "/api/chat";
        const auto first = client.post_json(url, { { "messages", { { { "role", "user" }, { "content", "1" } } } } });
        const auto reply = first->json().value();
        EXPECT_EQ(reply["message"]["content"], "PLAN: search");
        EXPECT_EQ(reply["message"]["tool_calls"][0]["function"]["name"], "web_search");
        EXPECT_EQ(reply["message"]["tool_calls"][0]["function"]["arguments"]["query"], "tokyo");
        EXPECT_EQ(reply["message"]["tool_calls"][0]["id"], "call_1");
        EXPECT_EQ(client.post_json(url, { { "n", 2 } })->json().error(), "error decoding response body");
        EXPECT_EQ(client.post_json(url, { { "n", 3 } })->json().value()["message"]["content"], "from the handler");

        // Three bodies for three requests: queued and handler replies are recorded alike, in order
        // of arrival.
        const auto bodies = server.chat_bodies();
        ASSERT_EQ(bodies.size(), 3U);
        EXPECT_EQ(bodies[0]["messages"][0]["content"], "1");
        EXPECT_EQ(bodies[2]["n"], 3);
        EXPECT_EQ(server.chat_requests()[0].method, "POST");
        EXPECT_EQ(server.chat_requests()[0].header("Content-Type"), "application/json");
    }

    TEST(FakeModelServer, HeldRepliesWaitForTheTest)
    {
        FakeModelServer server;
        // Shared between the test and the reply: the server waits at the gate until the test opens
        // it.
        auto gate = std::make_shared<ReplyGate>();
        FakeReply held = FakeReply::json(FakeModelServer::chat_reply("released"));
        held.gate = gate;
        server.enqueue_chat(held);

        std::optional<Result<HttpResponse>> response;
        // post_json blocks until the reply comes, so it needs a thread of its own while the test
        // looks at the server.
        std::thread caller([&] { response = HttpClient().post_json(server.base_url() + "/api/chat", { { "x", 1 } }); });
        // Without this wait the checks below could run before the request has reached the server.
        ASSERT_TRUE(gate->wait_until_reached());
        // The request is on record while its reply is held.
        EXPECT_EQ(server.chat_requests().size(), 1U);
        // Reading this while the caller runs works because nothing is assigned to it before the
        // gate opens.
        EXPECT_FALSE(response.has_value());
        gate->open();
        // The join comes before the response is read, so the other thread's write is finished and
        // visible.
        caller.join();
        ASSERT_TRUE(response && *response);
        EXPECT_EQ((*response)->json().value()["message"]["content"], "released");
    }

    TEST(FakeModelServer, EmbeddingsComeFromTheTestsFunction)
    {
        FakeModelServer server;
        server.set_embedding_function([](const std::string& prompt) {
            // "abcd" has 4 characters, which gives 4.0 and 0.5. Both are exact as float, so the
            // comparison with the JSON numbers needs no tolerance.
            return std::vector<float> { static_cast<float>(prompt.size()), 0.5F };
        });
        const auto reply = HttpClient().post_json(
            server.base_url() + "/api/embeddings", { { "model", "nomic-embed-text" }, { "prompt", "abcd" } });
        EXPECT_EQ(reply->json().value(), (nlohmann::json { { "embedding", { 4.0, 0.5 } } }));
    }

    TEST(FakeModelServer, RepliesDescribedInJson)
    {
        // Looks gates up by name: asking for "g" again below must return the very gate that the
        // reply was given.
        NamedGates gates;
        const auto reply = fake_reply_from_json(
            { { "status", 404 }, { "json", { { "error", "x" } } }, { "headers", { { "X-A", "1" } } }, { "delay_ms", 5 },
                { "hold", "g" }, { "truncate_after", 3 } },
            gates);
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body, "{\"error\":\"x\"}");
        EXPECT_EQ(reply.delay, 5ms);
        EXPECT_EQ(reply.gate, gates.get("g"));
        EXPECT_EQ(reply.truncate_after, 3U);
        // Looks at the last header only, so the reply may carry others before the one from the
        // description.
        EXPECT_EQ(reply.headers.back(), (HttpHeader { "X-A", "1" }));
        // A misspelt key throws instead of being ignored, so a typing error in a script cannot
        // quietly leave a default in force.
        EXPECT_THROW(fake_reply_from_json({ { "stauts", 200 } }, gates), std::invalid_argument);
    }

    // ----- the stand-alone program --------------------------------------------------------------------------

    class FakeModelServerProgram : public ::testing::Test {
    protected:
        void TearDown() override
        {
            if (m_to_child)
                std::fclose(m_to_child);
            if (m_from_child)
                std::fclose(m_from_child);
            // The check matters because kill(-1) would signal each process the user may signal,
            // and m_pid is still -1 when start failed before the spawn.
            if (m_pid > 0) {
                ::kill(m_pid, SIGTERM);
                // waitpid reaps the child, so it does not remain as a zombie, and makes sure it
                // has ended before its folder is removed.
                int status = 0;
                ::waitpid(m_pid, &status, 0);
            }
            std::filesystem::remove_all(m_dir);
        }

        // Writes the script, starts the program with its standard input and output on two pipes,
        // and reads its first line to learn the address. It must come before command and before
        // any use of m_base_url.
        void start(const nlohmann::json& script)
        {
            // mkdtemp replaces the X characters in place, so this has to be a writable array.
            char pattern[] = "/tmp/kestrune-fms-XXXXXX";
            ASSERT_NE(::mkdtemp(pattern), nullptr);
            m_dir = pattern;
            // The temporary stream closes at the end of this statement, so the script is complete
            // on disk before the program starts.
            std::ofstream(m_dir / "script.json") << script.dump();
            int in[2];
            int out[2];
            ASSERT_EQ(::pipe(in), 0);
            ASSERT_EQ(::pipe(out), 0);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            // The read end of one pipe becomes the child's standard input, and the write end of
            // the other its standard output.
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
            // If the child kept its copies of the parent's ends, it would hold its own input open
            // and never see it end.
            posix_spawn_file_actions_addclose(&actions, in[1]);
            posix_spawn_file_actions_addclose(&actions, out[0]);
            const std::string program = std::string(KESTRUNE_BINARY_DIR) + "/fake_model_server";
            const std::string script_path = (m_dir / "script.json").string();
            const std::string record_path = (m_dir / "record.jsonl").string();
            std::vector<std::string> args = { program, "--script", script_path, "--record", record_path };
            // These pointers lead into the strings of args, which must stay unchanged until
            // posix_spawn has returned.
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            // The argument list has to end with a null pointer.
            argv.push_back(nullptr);
            ASSERT_EQ(::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
            // The child has its own copies of the two ends closed next. Keeping out[1] open here
            // would make read_line wait forever after the child has ended, instead of seeing end
            // of file.
            posix_spawn_file_actions_destroy(&actions);
            ::close(in[0]);
            ::close(out[1]);
            m_to_child = ::fdopen(in[1], "w");
            m_from_child = ::fdopen(out[0], "r");
            // Blocks until the program has announced its address, so no test sends a request too
            // early.
            const auto hello = read_line();
            m_base_url = hello.at("base_url").get<std::string>();
        }

        nlohmann::json read_line()
        {
            std::string line;
            // The character is kept as int so that EOF differs from the byte 0xFF. When the child
            // ends without writing, the line is empty and parse throws.
            for (int c; (c = std::fgetc(m_from_child)) != EOF && c != '\n';)
                line += static_cast<char>(c);
            return nlohmann::json::parse(line);
        }

        // One line out, one line back. Two threads calling this together could take each other's
        // answers, so call it from one thread.
        nlohmann::json command(const nlohmann::json& c)
        {
            std::fputs((c.dump() + "\n").c_str(), m_to_child);
            // A stream on a pipe is buffered in full; unflushed, the command would stay here while
            // read_line waits for its answer.
            std::fflush(m_to_child);
            return read_line();
        }

        std::filesystem::path m_dir;
        // Stays -1 until a process was started, which TearDown relies on.
        pid_t m_pid = -1;
        FILE* m_to_child = nullptr;
        FILE* m_from_child = nullptr;
        std::string m_base_url;
    };

    TEST_F(FakeModelServerProgram, ServesTheScriptAndAnswersCommands)
    {
        // Two chat replies: the first goes out at once, the second waits at the gate "second"
        // until a command releases it.
        start({ { "models", { "llama3:8b" } },
            { "chat",
                { { { "message", { { "content", "first" } } } }, { { "hold", "second" }, { "body", "held" } } } } });
        const HttpClient client;
        EXPECT_EQ(client.get(m_base_url + "/api/tags")->json().value()["models"][0]["name"], "llama3:8b");
        EXPECT_EQ(
            client.post_json(m_base_url + "/api/chat", { { "n", 1 } })->json().value()["message"]["content"], "first");

        std::optional<Result<HttpResponse>> held;
        // Atomic because the main thread reads it while the caller may be setting it.
        std::atomic<bool> answered { false };
        std::thread caller([&] {
            held = client.post_json(m_base_url + "/api/chat", { { "n", 2 } });
            answered = true;
        });
        nlohmann::json listed;
        // The held request arrives at an unknown moment, so the list is polled up to 100 times
        // with 20 ms between. Three entries are due: one for the tags and two for chat.
        for (int i = 0; i < 100; ++i) {
            listed = command({ { "cmd", "requests" } });
            if (listed["requests"].size() == 3)
                break;
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_EQ(listed["requests"].size(), 3U);
        EXPECT_EQ(listed["requests"][2]["path"], "/api/chat");
        EXPECT_EQ(listed["requests"][2]["body"], "{\"n\":2}");
        EXPECT_FALSE(answered);
        EXPECT_EQ(command({ { "cmd", "release" }, { "gate", "second" } })["ok"], true);
        // Only after the join may the main thread read what the caller stored in held.
        caller.join();
        ASSERT_TRUE(held && *held);
        EXPECT_EQ((*held)->body, "held");

        // Both scripted replies are used up by now, so the one added here answers the next chat
        // request.
        EXPECT_EQ(command({ { "cmd", "enqueue" }, { "path", "/api/chat" },
                      { "reply", { { "status", 503 }, { "json", { { "error", "busy" } } } } } })["ok"],
            true);
        EXPECT_EQ(client.post_json(m_base_url + "/api/chat", nlohmann::json::object())->status, 503);
        EXPECT_EQ(command({ { "cmd", "nonsense" } })["ok"], false);

        std::ifstream record(m_dir / "record.jsonl");
        std::size_t lines = 0;
        for (std::string line; std::getline(record, line);)
            ++lines;
        // One tags request and three chat requests make four lines; commands leave none. The
        // program is still running here, so each line must already have been written out.
        EXPECT_EQ(lines, 4U);
    }

} // namespace
} // namespace kestrune
