/*
 * Sends requests through the HTTP tool to a local fake server and checks both directions: the
 * server's record shows what went over the wire, and the returned JSON shows what the caller gets.
 * Any HTTP reply counts as success and carries its status, even 404 or 500. Errors are left for
 * requests that are refused before sending or that get no reply. Tests queue a reply with enqueue
 * before the call that should receive it; other calls get the fallback reply.
 */
#include "tools/http_tool.hpp"

#include "support/fake_http_server.hpp"

#include "core/json_value.hpp"
#include <gtest/gtest.h>

namespace kestrune {
namespace {

    using namespace std::chrono_literals;
    using Headers = std::map<std::string, std::string>;

    // GoogleTest builds a new fixture object for each test, so each one has its own server, and
    // request counts don't carry over.
    class HttpToolTest : public ::testing::Test {
    protected:
        void SetUp() override
        {
            // Tests that look only at the outgoing request need no reply of their own; this one is
            // valid JSON, so the call succeeds.
            m_server.set_fallback([](const RecordedRequest&) { return FakeReply::json({ { "ok", true } }); });
        }

        // Leaving out body or headers passes nullopt, which is not the same as a JSON null or an
        // empty map. The time limit is left at the tool's default; only the timeout test sets one.
        Result<nlohmann::json> call(const std::string& method, const std::optional<nlohmann::json>& body = std::nullopt,
            const std::optional<Headers>& headers = std::nullopt)
        {
            return http_request_tool(method, m_server.url("/api"), body, headers, nullptr);
        }

        // Needs at least one recorded request, as back() on an empty list is undefined. It returns
        // a copy, which later calls don't change.
        RecordedRequest last() const { return m_server.requests().back(); }

        FakeHttpServer m_server;
    };

    TEST_F(HttpToolTest, MethodsAreUpperCasedAndOnlyFourAccepted)
    {
        const std::pair<std::string, std::string> sent[] = {
            { "post", "POST" },
            { "Get", "GET" },
            { "PUT", "PUT" },
            { "delete", "DELETE" },
            // Full Unicode upper-casing: the long s becomes S.
            { "po\u017Ft", "POST" },
        };
        for (const auto& [given, wire] : sent) {
            const auto result = call(given);
            ASSERT_TRUE(result) << given << ": " << result.error();
            EXPECT_EQ(last().method, wire);
        }
        // Refused methods must not reach the server, so the count is taken before and compared
        // after the loop. "GET " with its trailing space shows that the method isn't trimmed.
        const std::size_t before = m_server.requests().size();
        for (const char* method : { "PATCH", "HEAD", "", "GET " }) {
            const auto result = call(method);
            ASSERT_FALSE(result) << method;
            EXPECT_EQ(result.error(), "Unsupported method");
        }
        EXPECT_EQ(m_server.requests().size(), before);
    }

    TEST_F(HttpToolTest, BodiesGoOutAsCompactJson)
    {
        // Without a body, neither a GET nor a POST may announce a content type.
        ASSERT_TRUE(call("GET"));
        EXPECT_EQ(last().body, "");
        EXPECT_FALSE(last().header("Content-Type"));
        EXPECT_FALSE(last().header("Content-Length"));

        ASSERT_TRUE(call("POST"));
        EXPECT_EQ(last().body, "");
        EXPECT_FALSE(last().header("Content-Type"));

        // A braced list whose items are all pairs starting with a string becomes a JSON object; {
        // 1, 2 } becomes an array. Object keys are kept sorted, so "a" goes out before "b". The
        // library's own dump would write 1e+21 and 1e-05, so the last case fails if the body is
        // written with it.
        const std::pair<nlohmann::json, std::string> bodies[] = {
            { { { "b", 1 }, { "a", "日本" } }, "{\"a\":\"日本\",\"b\":1}" },
            { { 1, 2 }, "[1,2]" },
            { 5, "5" },
            { "text", "\"text\"" },
            // Numbers in the app's own shortest form, as in every other JSON it writes.
            { { { "x", 1e21 }, { "y", 1e-5 }, { "z", 1e-7 } }, "{\"x\":1e21,\"y\":0.00001,\"z\":1e-7}" },
        };
        for (const auto& [body, wire] : bodies) {
            ASSERT_TRUE(call("PUT", body));
            EXPECT_EQ(last().method, "PUT");
            EXPECT_EQ(last().body, wire);
            EXPECT_EQ(last().header("Content-Type"), "application/json");
            // The count matters as well as the value: a second Content-Type line could go unseen
            // in a lookup by name.
            EXPECT_EQ(last().header_count("Content-Type"), 1U);
        }
        // A GET may carry a body too.
        ASSERT_TRUE(call("GET", nlohmann::json { { "q", 1 } }));
        EXPECT_EQ(last().method, "GET");
        EXPECT_EQ(last().body, "{\"q\":1}");
    }

    TEST_F(HttpToolTest, HeadersFollowTheCallersMap)
    {
        // The map compares names with letter case, so X-Key and x-key are two entries and both
        // must go out.
        ASSERT_TRUE(call("POST", nlohmann::json { { "a", 1 } },
            Headers { { "content-type", "text/plain" }, { "X-Key", "abc" }, { "x-key", "def" }, { "X-Empty", "" } }));
        const auto r = last();
        // The caller's Content-Type, in any letter case, replaces the JSON one.
        EXPECT_EQ(r.header_count("Content-Type"), 1U);
        EXPECT_EQ(r.header("Content-Type"), "text/plain");
        // Names that differ only in letter case are two header lines.
        EXPECT_EQ(r.header_count("X-Key"), 2U);
        // An empty value is still sent as a header line, which differs from the header being
        // absent.
        EXPECT_EQ(r.header("X-Empty"), "");
        // No User-Agent of the tool's own.
        EXPECT_FALSE(r.header("User-Agent"));

        const std::size_t before = m_server.requests().size();
        // Line breaks in a value or a name, and a NUL in a value, must stop the request. The
        // length 3 keeps the NUL and the b in the string.
        for (const auto& bad : { Headers { { "X-A", "1\r\nX-Injected: yes" } }, Headers { { "X-A\nB", "1" } },
                 Headers { { "X-A", std::string("a\0b", 3) } } }) {
            const auto result = call("GET", std::nullopt, bad);
            ASSERT_FALSE(result);
            EXPECT_TRUE(
                result.error().starts_with("builder error for url (" + m_server.url("/api") + "): invalid HTTP header"))
                << result.error();
        }
        EXPECT_EQ(m_server.requests().size(), before);
    }

    TEST_F(HttpToolTest, RepliesAreReturnedWithTheirStatus)
    {
        // A 404 is a successful call: its body is returned as data next to the status.
        m_server.enqueue("/api", FakeReply::json({ { "error", "missing" } }, 404));
        EXPECT_EQ(call("GET").value(), (nlohmann::json { { "data", { { "error", "missing" } } }, { "status", 404 } }));

        // Stands in for data when the body can't be parsed, while the real status is kept. HTML,
        // an empty body labelled as JSON and a reply that is cut short all end this way.
        const nlohmann::json marker = { { "error", "Response not JSON" } };
        m_server.enqueue("/api", FakeReply::html("<html>hi</html>"));
        EXPECT_EQ(call("GET").value(), (nlohmann::json { { "data", marker }, { "status", 200 } }));

        m_server.enqueue("/api", FakeReply::text("", "application/json", 500));
        EXPECT_EQ(call("DELETE").value(), (nlohmann::json { { "data", marker }, { "status", 500 } }));

        // The value of 100 characters makes the body much longer than the 20 bytes after which it
        // is cut.
        FakeReply cut = FakeReply::json({ { "long", std::string(100, 'x') } });
        cut.truncate_after = 20;
        m_server.enqueue("/api", cut);
        EXPECT_EQ(call("GET").value(), (nlohmann::json { { "data", marker }, { "status", 200 } }));

        m_server.enqueue("/api", FakeReply::json(nlohmann::json::array({ 1, "two" }), 201));
        const auto list = call("POST");
        EXPECT_EQ(list.value()["data"], nlohmann::json::array({ 1, "two" }));
        // JSON numbers compare equal whether stored as signed or unsigned, so the stored type
        // needs a check of its own.
        EXPECT_TRUE(list.value()["status"].is_number_unsigned());
    }

    TEST_F(HttpToolTest, FailuresComeBackAsTheClientText)
    {
        // The reply waits 5 s while the call allows 300 ms, so the time limit is sure to pass
        // first.
        FakeReply slow = FakeReply::json({ { "late", true } });
        slow.delay = 5s;
        m_server.enqueue("/slow", slow);
        const auto timed_out
            = http_request_tool("GET", m_server.url("/slow"), std::nullopt, std::nullopt, nullptr, 300ms);
        ASSERT_FALSE(timed_out);
        EXPECT_EQ(
            timed_out.error(), "error sending request for url (" + m_server.url("/slow") + "): operation timed out");

        // Nothing listens on this port, so the system refuses the connection at once, with no need
        // to wait for a time limit.
        const std::string closed = "http://127.0.0.1:" + std::to_string(unused_local_port()) + "/x";
        const auto refused = http_request_tool("GET", closed, std::nullopt, std::nullopt, nullptr);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "error sending request for url (" + closed + "): connection refused");

        // A URL of another scheme fails while the request is being built, which the "builder
        // error" text tells apart from a failure to send. Only the start of the message is fixed.
        const auto file = http_request_tool("GET", "file:///etc/passwd", std::nullopt, std::nullopt, nullptr);
        ASSERT_FALSE(file);
        EXPECT_TRUE(file.error().starts_with("builder error for url (file:///etc/passwd)")) << file.error();
    }

} // namespace
} // namespace kestrune
