/*
 * Checks two calls to a model server: one lists its model names, the other says whether it can be
 * used. Most tests start a FakeModelServer, queue replies for its tags request and compare the
 * results; each request takes the next queued reply. In the failures tested here the check answers
 * false, while the list returns an error text. The case of a missing HTTP library runs this test
 * program again as a child, because its message is written once per process.
 */
#include "app/model_server_commands.hpp"

#include "core/curl_library.hpp"
#include "support/fake_model_server.hpp"
#include "support/own_test_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <sys/wait.h>

namespace kestrune {
namespace {

    using namespace std::chrono_literals;
    using Names = std::vector<std::string>;

    TEST(ModelServerCommands, ListsTheModelsOfAnAnsweringServer)
    {
        FakeModelServer server;
        // Only entries with a text under "name" are listed, in the server's order. The entry
        // without that key, the one with a number and the bare string are passed over without an
        // error.
        server.enqueue_tags(FakeReply::json({ { "models",
            { { { "name", "llama3:8b" }, { "size", 1 } }, { { "model", "nameless" } }, { { "name", 7 } }, "text",
                { { "name", "qwen2:7b" } } } } }));
        EXPECT_EQ(get_ollama_models(server.base_url()).value(), (Names { "llama3:8b", "qwen2:7b" }));
        // The queued reply was used up by the call before, so this one gets the fake server's
        // ordinary answer. A list without models is a success, not an error.
        EXPECT_EQ(get_ollama_models(server.base_url()).value(), Names {});
        EXPECT_TRUE(check_ollama(server.base_url()).value());
        EXPECT_EQ(server.tags_requests().at(0).method, "GET");
        EXPECT_EQ(server.tags_requests().at(0).target, "/api/tags");
    }

    TEST(ModelServerCommands, ABaseEndingInSlashKeepsTheDoubledSlash)
    {
        FakeModelServer server;
        // "/api/tags" is appended to the base as it stands, so a base ending in a slash asks for
        // "//api/tags". The reply sits at that path alone; a client that merged the slashes would
        // not find "doubled".
        server.http().set_handler("//api/tags", [](const RecordedRequest&) {
            return FakeReply::json({ { "models", { { { "name", "doubled" } } } } });
        });
        EXPECT_EQ(get_ollama_models(server.base_url() + "/").value(), Names { "doubled" });
        EXPECT_TRUE(check_ollama(server.base_url() + "/").value());
    }

    TEST(ModelServerCommands, AMissingOrRefusingServer)
    {
        const std::string base = "http://127.0.0.1:" + std::to_string(unused_local_port());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(check_ollama(base).value());
        // A refused connection must end the check at once and not use up the time limit, which the
        // slow-server test below finds to be about 2 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_EQ(get_ollama_models(base).error(),
            "error sending request for url (" + base + "/api/tags): connection refused");
        EXPECT_FALSE(check_ollama("not an address").value());
        EXPECT_FALSE(get_ollama_models("not an address"));
    }

    // What a process has once written it does not write again: the check runs in a process of its own.
    TEST(ModelServerCommands, WithoutTheHttpLibraryTheCheckSaysFalseAndWritesTheCauseOnce)
    {
        // The disabled test is left out of ordinary runs and is started here by its full name;
        // renaming it means changing this text too.
        const pid_t pid = start_own_test("app_tests", "ModelServerCommands.DISABLED_CheckWithoutTheHttpLibrary", {});
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The exit status has a meaning only if the child ended by itself, so WIFEXITED comes
        // first. A child killed by a signal counts as failed.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "see the output of the child test above";
    }

    TEST(ModelServerCommands, DISABLED_CheckWithoutTheHttpLibrary)
    {
        FakeModelServer server;
        const std::string offline = "http://127.0.0.1:" + std::to_string(unused_local_port());
        // An offline server is only that: nothing is written.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(check_ollama(offline).value());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

        // The offline check above needs the real library, so it has to come before this renaming.
        const CurlLibrary::RenamedForTests missing(curl_library(), "libkestrune-no-such-curl.so.4");
        testing::internal::CaptureStderr();
        for (const auto& base : { server.base_url(), offline, server.base_url() })
            EXPECT_FALSE(check_ollama(base).value());
        const std::string written = testing::internal::GetCapturedStderr();
        const std::string cause
            = "the model server cannot be checked: libcurl could not be loaded (libkestrune-no-such-curl.so.4): ";
        EXPECT_TRUE(written.starts_with(cause)) << written;
        EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
        EXPECT_TRUE(written.ends_with("\n")) << written;
        // The running server saw no request, so its two false answers came from the missing
        // library and not from a reply.
        EXPECT_TRUE(server.tags_requests().empty());
    }

    TEST(ModelServerCommands, ErrorStatusesAndBodiesThatAreNoModelList)
    {
        FakeModelServer server;
        server.enqueue_tags(FakeReply::json({ { "error", "not found" } }, 404));
        EXPECT_FALSE(check_ollama(server.base_url()).value());

        // JSON of the wrong shape and a body that is not JSON give different errors. In the second
        // row "models" has one pair of braces fewer than a list needs, which makes it an object.
        const std::pair<FakeReply, std::string> cases[] = {
            { FakeReply::json({ { "error", "not found" } }, 404), "Invalid response from Ollama" },
            { FakeReply::json({ { "models", { { "name", "x" } } } }), "Invalid response from Ollama" },
            { FakeReply::json(nlohmann::json::array()), "Invalid response from Ollama" },
            { FakeReply::html("<h1>404</h1>", 404), "error decoding response body" },
        };
        for (const auto& [reply, error] : cases) {
            server.enqueue_tags(reply);
            EXPECT_EQ(get_ollama_models(server.base_url()).error(), error);
        }
        // A 404 whose body still holds a model list is listed: the status is not looked at.
        server.enqueue_tags(FakeReply::json({ { "models", { { { "name", "m" } } } } }, 404));
        EXPECT_EQ(get_ollama_models(server.base_url()).value(), Names { "m" });
    }

    TEST(ModelServerCommands, ASlowServerFailsTheCheckButIsWaitedForByTheList)
    {
        FakeModelServer server;
        server.set_models({ "slow-model" });
        FakeReply slow = FakeReply::json({ { "models", { { { "name", "slow-model" } } } } });
        slow.delay = 3s;
        // Queued twice, once for the list and once for the check, so that both meet the 3 s delay.
        server.enqueue_tags(slow);
        server.enqueue_tags(slow);
        auto models = std::async(std::launch::async, [&] { return get_ollama_models(server.base_url()); });
        // The list's request must have arrived before the check starts, so that the two overlap
        // and the first slow reply goes to the list.
        ASSERT_TRUE(server.http().wait_for_requests(1));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(check_ollama(server.base_url()).value());
        // Together with the false above, this places the check's limit between 1.9 s and 3 s.
        const auto waited = std::chrono::steady_clock::now() - start;
        // The reply would have come at 3 s, so the false above already shows the limit is shorter.
        EXPECT_GE(waited, 1900ms);
        // get() waits for the other thread. The list outlasts the full delay and still returns the
        // name.
        EXPECT_EQ(models.get().value(), Names { "slow-model" });
    }

} // namespace
} // namespace kestrune
