/*
 * Checks get_embedding, which posts a prompt to the model server and returns the vector in its
 * reply or an error text. A fake server on this machine records each request and answers with
 * replies the tests queue, so both the bytes sent and the reading of the answer can be compared
 * exactly. The error texts are compared word for word or by their beginning, which makes their
 * wording part of what the function must keep. Two tests hold the reply behind a gate to see the
 * call end by its time limit or by the stop flag.
 */
#include "knowledge/embeddings.hpp"

#include "knowledge_test_support.hpp"
#include "support/fake_model_server.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace kestrune {
namespace {

    using namespace std::chrono_literals;

    // The model name is fixed and the caller cannot choose it. The prompt reaches the server with
    // its outer white space, line feed and quotation marks, escaped as JSON needs but otherwise
    // untouched.
    TEST(GetEmbedding, SendsTheFixedModelAndThePromptUnchanged)
    {
        FakeModelServer server;
        server.set_embedding_function([](const std::string&) { return std::vector<float> { 0.5f, -1.0f }; });
        const std::string prompt = "  résumé\n\"quoted\"\t ";
        auto vector = get_embedding(server.base_url(), prompt);
        ASSERT_TRUE(vector) << vector.error();
        EXPECT_EQ(*vector, (std::vector<float> { 0.5f, -1.0f }));

        const auto requests = server.embedding_requests();
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].target, "/api/embeddings");
        EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
        // The body is compared as text, so the order of the keys and the absence of spaces count
        // as well.
        EXPECT_EQ(requests[0].body, R"({"model":"nomic-embed-text","prompt":"  résumé\n\"quoted\"\t "})");

        // The empty text is sent as it is, and whatever comes back is the answer.
        server.enqueue_embedding(FakeReply::json({ { "embedding", nlohmann::json::array() } }));
        // An empty list is a success with an empty vector, not an error. Callers that need
        // components must check the size themselves.
        EXPECT_EQ(get_embedding(server.base_url(), "").value(), std::vector<float> {});
        EXPECT_EQ(server.embedding_requests().back().body, R"({"model":"nomic-embed-text","prompt":""})");
    }

    // The path is appended to the base URL as it stands. Dropping the trailing slash first would
    // change the target the server sees, and this handler, registered for the double slash, would
    // not be the one asked.
    TEST(GetEmbedding, ABaseUrlEndingInASlashGivesADoubleSlash)
    {
        FakeModelServer server;
        server.http().set_handler("//api/embeddings", [](const RecordedRequest&) {
            return FakeReply::json({ { "embedding", { 1 } } });
        });
        auto vector = get_embedding(server.base_url() + "/", "x");
        ASSERT_TRUE(vector) << vector.error();
        EXPECT_EQ(server.http().requests().back().target, "//api/embeddings");
    }

    // A queued reply and the whole result it must give. The expected value is either a vector or
    // an error text, so one comparison covers both outcomes.
    struct ReplyCase {
        const char* name;
        FakeReply reply;
        Result<std::vector<float>> expected;
    };

    // The status is judged before the body: any 2xx goes on to be decoded, anything else is an
    // error naming the code and its reason, even when the body holds a good vector. So 299 gives
    // [3], 300 with a valid body fails, and 204 passes the status check but fails to decode
    // because it has no body. Every decoding fault gives the same text.
    TEST(GetEmbedding, StatusesAndBodies)
    {
        const std::string decode_error = "error decoding response body";
        auto body = [](std::string text, int status = 200) {
            return FakeReply::text(std::move(text), "application/json", status);
        };
        const ReplyCase cases[] = {
            { "200 parsed", body(R"({"embedding":[1,2.5],"model":"x"})"), std::vector<float> { 1.0f, 2.5f } },
            { "299 parsed", body(R"({"embedding":[3]})", 299), std::vector<float> { 3.0f } },
            { "empty list", body(R"({"embedding":[]})"), std::vector<float> {} },
            { "array form", body("[[0.5, 0.25]]"), std::vector<float> { 0.5f, 0.25f } },
            { "white space around", body(" \n{\"embedding\":[-1e-3]}\r\n"), std::vector<float> { -1e-3f } },
            { "beyond the float range becomes infinity", body(R"({"embedding":[1e39,-1e39]})"),
                std::vector<float> {
                    std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity() } },
            { "300 is an error whatever the body", body(R"({"embedding":[1]})", 300),
                fail("Ollama embedding error: 300 Multiple Choices") },
            { "404", body(R"({"error":"model not found"})", 404), fail("Ollama embedding error: 404 Not Found") },
            { "500", body("oops", 500), fail("Ollama embedding error: 500 Internal Server Error") },
            { "unregistered status", body("", 599), fail("Ollama embedding error: 599 <unknown status code>") },
            { "204 with no body", body("", 204), fail(decode_error) },
            { "missing embedding", body(R"({"vector":[1]})"), fail(decode_error) },
            { "null embedding", body(R"({"embedding":null})"), fail(decode_error) },
            { "string element", body(R"({"embedding":[1,"2"]})"), fail(decode_error) },
            { "null element", body(R"({"embedding":[null]})"), fail(decode_error) },
            { "embedding twice", body(R"({"embedding":[1],"embedding":[2]})"), fail(decode_error) },
            { "text after the value", body(R"({"embedding":[1]} x)"), fail(decode_error) },
            { "array form with two elements", body("[[1],[2]]"), fail(decode_error) },
            { "not JSON", body("<html>"), fail(decode_error) },
        };
        // One server serves all the cases. Each queues one reply and makes one call, so the
        // replies stay in step with the table.
        FakeModelServer server;
        for (const ReplyCase& c : cases) {
            server.enqueue_embedding(c.reply);
            const auto got = get_embedding(server.base_url(), "x");
            EXPECT_EQ(got, c.expected) << c.name << ": " << (got ? "vector" : got.error());
        }
    }

    // Three stages fail with different texts: making the request from a bad URL, connecting or
    // sending, and reading the body after the headers have come.
    TEST(GetEmbedding, FailuresToReachTheServer)
    {
        const std::string url = "http://127.0.0.1:" + std::to_string(unused_local_port());
        EXPECT_EQ(get_embedding(url, "x").error(),
            "error sending request for url (" + url + "/api/embeddings): connection refused");
        EXPECT_TRUE(get_embedding("not a url", "x").error().starts_with("builder error for url ("));

        FakeModelServer server;
        FakeReply cut = FakeReply::text(R"({"embedding":[1,2,3]})", "application/json");
        // Five bytes of the body are sent and the rest is missing, so the failure must be reported
        // as a reading error, not as a JSON decoding error.
        cut.truncate_after = 5;
        server.enqueue_embedding(cut);
        EXPECT_TRUE(get_embedding(server.base_url(), "x").error().starts_with("error reading response body for url ("));
    }

    TEST(GetEmbedding, ASilentServerIsGivenUpOnAfterTheTimeLimit)
    {
        FakeModelServer server;
        auto gate = std::make_shared<ReplyGate>();
        server.enqueue_embedding(held_reply(R"({"embedding":[1]})", gate));
        // The gate is still closed during the call, so the 300 ms limit is what ends it. The empty
        // third argument means that no stop flag is given.
        const auto got = get_embedding(server.base_url(), "x", {}, 300ms);
        // Opened before the assertions, since a failed ASSERT leaves the test at once and would
        // skip it.
        gate->open();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(),
            "error sending request for url (" + server.base_url() + "/api/embeddings): operation timed out");
    }

    TEST(GetEmbedding, ACancelledQueryStopsWaiting)
    {
        FakeModelServer server;
        auto gate = std::make_shared<ReplyGate>();
        server.enqueue_embedding(held_reply(R"({"embedding":[1]})", gate));
        auto stop = std::make_shared<std::atomic<bool>>(false);
        // The flag is set only after the request has reached the server. Set earlier, it could end
        // the call before any waiting began, and the test would not cover a cancellation in
        // mid-wait.
        std::thread stopper([&] {
            gate->wait_until_reached();
            stop->store(true);
        });
        const auto got = get_embedding(server.base_url(), "x", stop);
        // Joined before any assertion can return: destroying a thread that is still joinable ends
        // the whole program.
        stopper.join();
        gate->open();
        ASSERT_FALSE(got);
        EXPECT_EQ(
            got.error(), "error sending request for url (" + server.base_url() + "/api/embeddings): request cancelled");
    }

} // namespace
} // namespace kestrune
