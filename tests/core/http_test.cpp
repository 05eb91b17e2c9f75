/*
 * Runs HttpClient against small servers on the local machine and checks both sides of an exchange:
 * what the server recorded and what the caller gets back. Failures come at two levels. A request
 * that could not be carried out gives no response at all, while a body that was cut off, came too
 * late or is too large leaves a response with a status whose text() and json() report the error.
 * The later tests build an HttpResponse by hand to check character sets and JSON without a
 * network.
 */
#include "core/http.hpp"

#include "core/curl_library.hpp"
#include "core/unique_fd.hpp"

#include "support/fake_http_server.hpp"

#include "core/json_value.hpp"
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kestrune {
namespace {

    using namespace std::chrono_literals;

    // The limit is the only option that differs from a default client.
    HttpClient client_with_timeout(std::chrono::milliseconds timeout)
    {
        HttpClientOptions options;
        options.timeout = timeout;
        return HttpClient(options);
    }

    TEST(HttpClient, ReadsStatusReasonHeadersAndBody)
    {
        FakeHttpServer server;
        FakeReply reply = FakeReply::text("hello", "text/plain", 201);
        // Not the usual phrase for 201, so the client has to take it from the status line.
        reply.reason = "Made It";
        reply.headers.push_back({ "X-Thing", "one" });
        reply.headers.push_back({ "x-thing", "two" });
        server.enqueue("/a", reply);

        // The reply was queued for "/a" and the request adds a query, so the server picks replies
        // by path alone.
        const auto response = HttpClient().get(server.url("/a?q=1"));
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status, 201);
        EXPECT_EQ(response->reason, "Made It");
        EXPECT_EQ(response->body, "hello");
        // The name is matched without regard to case, and of several headers with that name the
        // first one counts.
        EXPECT_EQ(response->header("X-THING"), "one");
        EXPECT_EQ(response->header("Content-Type"), "text/plain");
        // A missing header gives an empty optional, which differs from a header with an empty
        // value.
        EXPECT_FALSE(response->header("X-Missing"));
        EXPECT_TRUE(response->is_success());
        EXPECT_EQ(response->url, server.url("/a?q=1"));

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target, "/a?q=1");
        EXPECT_EQ(requests[0].body, "");
        // A GET without a body does not announce a length, not even 0.
        EXPECT_FALSE(requests[0].header("Content-Length"));
        // No User-Agent unless the client is given one.
        EXPECT_FALSE(requests[0].header("User-Agent"));
    }

    TEST(HttpClient, ErrorStatusIsAReplyNotAFailure)
    {
        FakeHttpServer server;
        server.enqueue("/missing", FakeReply::json({ { "error", "nope" } }, 404));
        const auto response = HttpClient().get(server.url("/missing"));
        // Tests whether the exchange worked, not the status: a 404 passes here, and only
        // is_success turns it down.
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status, 404);
        EXPECT_EQ(response->reason, "Not Found");
        EXPECT_FALSE(response->is_success());
        ASSERT_TRUE(response->json());
        EXPECT_EQ((*response->json())["error"], "nope");
    }

    TEST(HttpClient, UserAgentFromOptionsUnlessTheRequestGivesOne)
    {
        FakeHttpServer server;
        HttpClientOptions options;
        options.user_agent = "Agent/1.0";
        const HttpClient client(options);
        ASSERT_TRUE(client.get(server.url("/")));
        ASSERT_TRUE(client.get(server.url("/"), { { "User-Agent", "Mine/2" } }));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2U);
        EXPECT_EQ(requests[0].header("User-Agent"), "Agent/1.0");
        EXPECT_EQ(requests[1].header("User-Agent"), "Mine/2");
        // The request's own header takes the place of the one from the options; both together
        // would give a count of 2.
        EXPECT_EQ(requests[1].header_count("User-Agent"), 1U);
    }

    struct MethodCase {
        HttpMethod method;
        // nullopt means no body at all, which an empty string could not express.
        std::optional<std::string> body;
        const char* wire_method;
        const char* content_length; // nullptr: no Content-Length header expected
    };

    TEST(HttpClient, MethodsAndBodiesAreSentAsGiven)
    {
        // POST and PUT without a body still announce length 0, while GET and DELETE send a length
        // only with a body. The numbers are bytes: "x=1&y=2" has 7.
        const MethodCase cases[] = {
            { HttpMethod::get, std::nullopt, "GET", nullptr },
            { HttpMethod::get, std::string("{\"a\":1}"), "GET", "7" },
            { HttpMethod::post, std::nullopt, "POST", "0" },
            { HttpMethod::post, std::string("x=1&y=2"), "POST", "7" },
            { HttpMethod::put, std::string("[1,2]"), "PUT", "5" },
            { HttpMethod::put, std::nullopt, "PUT", "0" },
            { HttpMethod::del, std::nullopt, "DELETE", nullptr },
            { HttpMethod::del, std::string("\"gone\""), "DELETE", "6" },
        };
        for (const auto& c : cases) {
            // A new server for each case, so that its first request is the one under test.
            FakeHttpServer server;
            const auto response = HttpClient().send({ c.method, server.url("/m"), {}, c.body });
            ASSERT_TRUE(response) << response.error();
            const auto requests = server.requests();
            ASSERT_EQ(requests.size(), 1U);
            const auto& r = requests[0];
            SCOPED_TRACE(c.wire_method);
            EXPECT_EQ(r.method, c.wire_method);
            EXPECT_EQ(r.body, c.body.value_or(""));
            if (c.content_length)
                EXPECT_EQ(r.header("Content-Length"), c.content_length);
            else
                EXPECT_FALSE(r.header("Content-Length"));
            // libcurl's own form type and "Expect" never reach the server.
            EXPECT_FALSE(r.header("Content-Type"));
            EXPECT_FALSE(r.header("Expect"));
        }
    }

    TEST(HttpClient, HeadersAreSentExactlyAsGiven)
    {
        FakeHttpServer server;
        // At 2 MiB libcurl would by itself announce the body with an "Expect" header and hold it
        // back for a moment.
        const std::string big(2 * 1024 * 1024, 'b');
        // In libcurl's header list a name with nothing after its colon removes that header, so an
        // empty value needs special treatment to arrive. "X-Dup" and "x-dup" must stay two
        // headers.
        const HttpRequest request { HttpMethod::post, server.url("/h"),
            { { "X-Empty", "" }, { "X-Dup", "1" }, { "x-dup", "2" }, { "Content-Type", "text/csv" },
                { "Accept", "application/json" } },
            big };
        const auto response = HttpClient().send(request);
        ASSERT_TRUE(response) << response.error();
        const auto r = server.requests().at(0);
        EXPECT_EQ(r.header("X-Empty"), "");
        EXPECT_EQ(r.header_count("X-Dup"), 2U);
        EXPECT_EQ(r.header_count("Content-Type"), 1U);
        EXPECT_EQ(r.header("Content-Type"), "text/csv");
        // libcurl sends an Accept header of its own unless it is given one, so a count of 1 shows
        // that the caller's took its place.
        EXPECT_EQ(r.header_count("Accept"), 1U);
        EXPECT_EQ(r.header("Accept"), "application/json");
        // A large body goes out at once, without waiting for "100 Continue".
        EXPECT_FALSE(r.header("Expect"));
        EXPECT_EQ(r.body.size(), big.size());
    }

    TEST(HttpClient, PostJsonSetsTheJsonContentType)
    {
        FakeHttpServer server;
        ASSERT_TRUE(HttpClient().post_json(server.url("/j"), { { "k", "日本" } }));
        const auto r = server.requests().at(0);
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        // The JSON goes out without extra spaces and with the Japanese text as UTF-8, not as
        // escapes.
        EXPECT_EQ(r.body, "{\"k\":\"日本\"}");
    }

    TEST(HttpClient, HeadersThatCouldSmuggleLinesAreRefusedBeforeSending)
    {
        FakeHttpServer server;
        // A line break in a value or a name would start a new header on the wire. The null byte
        // needs the explicit length 3, or the string would end at "v".
        const std::vector<HttpHeader> bad = {
            { "X-A", "v\r\nX-Injected: 1" },
            { "X-A", "v\nX-Injected: 1" },
            { "X-A", std::string("v\0w", 3) },
            { "X-A\r\nX-Injected", "1" },
            { "Bad Name", "1" },
            { "Bad:Name", "1" },
            { "", "1" },
        };
        for (const auto& h : bad) {
            const auto response = HttpClient().send({ HttpMethod::get, server.url("/x"), { h }, std::nullopt });
            ASSERT_FALSE(response) << h.name;
            // The beginning of the message is compared, since what follows may differ from header
            // to header.
            EXPECT_TRUE(
                response.error().starts_with("builder error for url (" + server.url("/x") + "): invalid HTTP header"))
                << response.error();
        }
        // Nothing arrived, so the headers are checked before the request goes out.
        EXPECT_TRUE(server.requests().empty());
    }

    // A socket on 127.0.0.1 that is listened on but never accepted from: the system completes the connection,
    // and nothing is ever written back.
    struct SilentServer {
        UniqueFd socket { ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) };
        // Filled in by the constructor with the port the system chose.
        std::uint16_t port = 0;

        // The checks use EXPECT because ASSERT returns from the function, which a constructor does
        // not allow.
        SilentServer()
        {
            // The port stays 0, which lets the system pick a free one in bind; getsockname then
            // writes the chosen port into the same structure.
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
            // Once the socket listens, the system completes connections for the backlog even
            // though accept is never called.
            EXPECT_EQ(::listen(socket.get(), 4), 0);
            EXPECT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
            port = ntohs(address.sin_port);
        }
    };

    TEST(HttpClient, AFailedRequestNamesTheAddressAndWhyItFailed)
    {
        const SilentServer silent;
        // The ".invalid" ending is reserved and does not resolve. The first two cases get a
        // generous 10 s so that they fail for their own cause; only the silent server is meant to
        // run into its limit of 300 ms.
        const struct {
            const char* what;
            std::string url;
            std::chrono::milliseconds timeout;
            std::string cause;
        } cases[] = {
            { "nothing listens on the port", "http://127.0.0.1:" + std::to_string(unused_local_port()) + "/api/tags",
                10s, "connection refused" },
            { "a host name that does not resolve", "http://kestrune-model-server.invalid:11434/api/chat", 10s,
                "host not found" },
            { "a server that never answers", "http://127.0.0.1:" + std::to_string(silent.port) + "/api/chat", 300ms,
                "operation timed out" },
        };
        for (const auto& c : cases) {
            const auto response = client_with_timeout(c.timeout).get(c.url);
            ASSERT_FALSE(response) << c.what;
            // The whole message is compared: the address asked for, then the cause.
            EXPECT_EQ(response.error(), "error sending request for url (" + c.url + "): " + c.cause) << c.what;
        }
    }

    TEST(HttpClient, WithoutLibcurlRequestsFailNamingTheLibraryAndSendNothing)
    {
        FakeHttpServer server;
        {
            // The other library name holds while this object lives; the inner block ends it before
            // the last request.
            const CurlLibrary::RenamedForTests missing(curl_library(), "libkestrune-no-such-curl.so.4");
            // The address has a space in front and one inside, and the message shows it as
            // ".../a%20b", so it was cleaned before the library was needed.
            const auto response = HttpClient().get(" " + server.url("/a b"));
            ASSERT_FALSE(response);
            // What follows the last colon is left open, as its wording is not fixed by this test.
            EXPECT_TRUE(response.error().starts_with("error sending request for url (" + server.url("/a%20b")
                + "): libcurl could not be loaded (libkestrune-no-such-curl.so.4): "))
                << response.error();
        }
        EXPECT_TRUE(server.requests().empty());
        // Requests by the standard name are unaffected.
        const auto response = HttpClient().get(server.url("/a"));
        ASSERT_TRUE(response) << response.error();
        // Only the request after the block has arrived.
        EXPECT_EQ(server.requests().size(), 1U);
    }

    TEST(HttpClient, AddressesThatAreNotHttpAreRefused)
    {
        // Other schemes, text that is no address, an empty string and an address without a host
        // all end in the same kind of error.
        const char* const urls[]
            = { "file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "not a url", "", "http://" };
        for (const char* url : urls) {
            const auto response = HttpClient().get(url);
            ASSERT_FALSE(response) << url;
            EXPECT_TRUE(response.error().starts_with("builder error for url (")) << response.error();
        }
    }

    TEST(HttpClient, AddressesAreCleanedLikeABrowserDoes)
    {
        FakeHttpServer server;
        ASSERT_TRUE(HttpClient().get("  " + server.url("/wiki/東京 駅?q=a b") + "\n"));
        // A base address ending in "/" keeps its doubled slash.
        ASSERT_TRUE(HttpClient().get(server.base_url() + "//api/tags"));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2U);
        // The spaces and the line break around the address are gone, inner spaces became %20 in
        // path and query, and each Japanese character became the three escaped bytes of its UTF-8
        // form.
        EXPECT_EQ(requests[0].target, "/wiki/%E6%9D%B1%E4%BA%AC%20%E9%A7%85?q=a%20b");
        EXPECT_EQ(requests[1].target, "//api/tags");
    }

    TEST(HttpClient, TimeOutCoversTheWholeExchange)
    {
        // The server's delays are far beyond the limits, so however busy the machine only a limit ends a wait.
        FakeHttpServer server;
        FakeReply slow_head = FakeReply::text("late");
        // Holds back the whole reply, status line included, whereas body_delay further down lets
        // the head through first.
        slow_head.delay = 60s;
        server.enqueue("/slow", slow_head);
        FakeReply slow_body = FakeReply::text("late body");
        slow_body.body_delay = 60s;
        server.enqueue("/slow-body", slow_body);

        const auto start = std::chrono::steady_clock::now();
        const auto head = client_with_timeout(300ms).get(server.url("/slow"));
        // Well under the server's 60 s, so passing shows that the client's own limit ended the
        // wait.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
        ASSERT_FALSE(head);
        EXPECT_EQ(head.error(), "error sending request for url (" + server.url("/slow") + "): operation timed out");

        // The head came in time but the body did not: the reply is there, its body is not. The head is sent at
        // once; the limit leaves it time to arrive on a busy machine.
        const auto body = client_with_timeout(2s).get(server.url("/slow-body"));
        // Once the head has arrived, running out of time no longer loses the response, only its
        // body.
        ASSERT_TRUE(body) << body.error();
        EXPECT_EQ(body->status, 200);
        ASSERT_FALSE(body->text());
        EXPECT_EQ(body->text().error(),
            "error reading response body for url (" + server.url("/slow-body") + "): operation timed out");
        // json() passes the read error on instead of reporting a decoding error for a body that
        // never came.
        EXPECT_EQ(body->json().error(), body->text().error());
    }

    TEST(HttpClient, WithoutTimeOutWaitsForASlowServer)
    {
        FakeHttpServer server;
        FakeReply reply = FakeReply::json({ { "models", nlohmann::json::array() } });
        // The default client has to sit this out; a built-in limit shorter than 1.5 s would fail
        // the test.
        reply.delay = 1500ms;
        server.enqueue("/api/tags", reply);
        const auto response = HttpClient().get(server.url("/api/tags"));
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status, 200);
    }

    TEST(HttpClient, BrokenRepliesAreToldApart)
    {
        FakeHttpServer server;
        FakeReply dropped;
        dropped.drop = true;
        server.enqueue("/drop", dropped);
        FakeReply truncated = FakeReply::json({ { "message", { { "content", "a long enough reply" } } } });
        // The body stops after 10 bytes, in the middle of the JSON.
        truncated.truncate_after = 10;
        server.enqueue("/truncated", truncated);
        server.enqueue("/html", FakeReply::html("<html>not json</html>"));
        server.enqueue("/empty", FakeReply::text("", "application/json", 204));

        // No reply at all: the request could not be carried out.
        const auto drop = HttpClient().get(server.url("/drop"));
        ASSERT_FALSE(drop);
        // This message ends after the address, with no cause behind it, unlike those for a refused
        // connection or a time-out.
        EXPECT_EQ(drop.error(), "error sending request for url (" + server.url("/drop") + ")");

        // A body that breaks off: the reply is there, reading it fails.
        const auto cut = HttpClient().get(server.url("/truncated"));
        ASSERT_TRUE(cut) << cut.error();
        EXPECT_EQ(cut->json().error(),
            "error reading response body for url (" + server.url("/truncated")
                + "): the connection closed before the whole body arrived");

        // Both replies arrive whole, so the third kind of failure is the decoding itself. An empty
        // body is not valid JSON either.
        for (const char* path : { "/html", "/empty" }) {
            const auto reply = HttpClient().get(server.url(path));
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_EQ(reply->json().error(), "error decoding response body") << path;
        }
    }

    TEST(HttpClient, CancelAbandonsARequestInFlight)
    {
        FakeHttpServer server;
        auto gate = std::make_shared<ReplyGate>();
        FakeReply held = FakeReply::text("never");
        held.gate = gate;
        server.enqueue("/held", held);

        // Shared by the test and the client's options, so another thread can set it while get is
        // blocked.
        auto flag = std::make_shared<std::atomic<bool>>(false);
        HttpClientOptions options;
        options.cancel = flag;
        // Timed from the stop, not from the start: how long the request takes to reach the server depends on the
        // machine's load.
        std::chrono::steady_clock::time_point stopped_at;
        std::thread stopper([&] {
            // Waiting for the request to reach the gate makes sure that the cancel hits a request
            // in flight, not one that has yet to start.
            gate->wait_until_reached();
            stopped_at = std::chrono::steady_clock::now();
            flag->store(true);
        });
        const auto response = HttpClient(options).get(server.url("/held"));
        const auto ended_at = std::chrono::steady_clock::now();
        // stopped_at is written by the other thread, so it may be read only after this join.
        stopper.join();
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error(), "error sending request for url (" + server.url("/held") + "): request cancelled");
        EXPECT_LT(ended_at - stopped_at, 3s);
        // The server still holds the reply; opening the gate lets it go before the server is
        // destroyed.
        gate->open();
    }

    TEST(HttpClient, RedirectsStayOnHttp)
    {
        FakeHttpServer server;
        auto redirect = [](std::string location, int status = 302) {
            FakeReply r;
            r.status = status;
            r.headers.push_back({ "Location", std::move(location) });
            return r;
        };
        server.enqueue("/to-file", redirect("file:///etc/passwd"));
        server.enqueue("/to-ftp", redirect("ftp://127.0.0.1/x"));
        // A relative Location is resolved against the address of the request, and the hop also
        // covers 301 beside the default 302.
        server.enqueue("/hop", redirect("/final", 301));
        server.enqueue("/final", FakeReply::text("arrived"));
        // A handler answers any number of requests, which an endless redirect needs; a queued
        // reply is used once.
        server.set_handler("/loop", [&](const RecordedRequest&) { return redirect("/loop"); });

        for (const char* path : { "/to-file", "/to-ftp" }) {
            const auto response = HttpClient().get(server.url(path));
            ASSERT_FALSE(response) << path;
            // The message names the address that was asked for, not the forbidden target.
            EXPECT_EQ(response.error(),
                "error following redirect for url (" + server.url(path)
                    + "): redirect to a scheme that is not allowed (only http and https)");
        }

        const auto hop = HttpClient().get(server.url("/hop"));
        ASSERT_TRUE(hop) << hop.error();
        EXPECT_EQ(hop->status, 200);
        EXPECT_EQ(hop->body, "arrived");
        // After a redirect url holds the final address, so callers can tell where the body came
        // from.
        EXPECT_EQ(hop->url, server.url("/final"));

        const auto loop = HttpClient().get(server.url("/loop"));
        ASSERT_FALSE(loop);
        // Here the client's own limit on redirects has to end the request, since the server would
        // go on.
        EXPECT_EQ(loop.error(), "error following redirect for url (" + server.url("/loop") + "): too many redirects");
    }

    TEST(HttpClient, SizeCapEndsTheBodyRead)
    {
        FakeHttpServer server;
        server.enqueue("/big", FakeReply::text(std::string(5000, 'x')));
        // Without a Content-Length the cap is found while reading.
        FakeReply unsized;
        // Sent as written, with no length given: the body ends when the connection closes, so the
        // client cannot know the size beforehand.
        unsized.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(5000, 'y');
        server.enqueue("/unsized", unsized);
        // Exactly as long as the cap of 1000 bytes, which is still accepted; only a longer body
        // fails.
        server.enqueue("/fits", FakeReply::text(std::string(1000, 'z')));

        HttpClientOptions options;
        options.max_body_bytes = 1000;
        const HttpClient client(options);
        for (const char* path : { "/big", "/unsized" }) {
            const auto response = client.get(server.url(path));
            // As with a time-out in the body, the response exists and the error waits in text().
            ASSERT_TRUE(response) << response.error();
            EXPECT_EQ(response->text().error(),
                "error reading response body for url (" + server.url(path) + "): the body is larger than 1000 bytes");
        }
        const auto fits = client.get(server.url("/fits"));
        ASSERT_TRUE(fits);
        EXPECT_EQ(fits->text().value(), std::string(1000, 'z'));
    }

    struct CharsetCase {
        const char* content_type;
        // The body as it arrives; the next field is the expected result in UTF-8.
        std::string bytes;
        std::string text;
    };

    TEST(HttpClient, TextIsDecodedByTheDeclaredCharset)
    {
        // Without a charset, or with an unknown one, the bytes are read as UTF-8. Declared as
        // iso-8859-1, 0x80 becomes the euro sign, because browsers treat that name as
        // windows-1252. The literals around 0xFF are split because a hexadecimal escape would take
        // the following "b" as another digit.
        const CharsetCase cases[] = {
            { "text/html", "caf\xC3\xA9", "café" },
            { "text/html; charset=Shift_JIS", "\x93\xFA\x96\x7B\x8C\xEA", "日本語" },
            { "text/html;charset=\"shift_jis\"", "\x93\xFA\x96\x7B", "日本" },
            { "text/html; charset=EUC-JP", "\xC6\xFC\xCB\xDC", "日本" },
            { "text/plain; charset=iso-8859-1", "caf\xE9 \x80", "café €" },
            { "text/plain; charset=utf-8",
                "a\xFF"
                "b",
                "a\xEF\xBF\xBD"
                "b" },
            { "text/plain; charset=no-such-charset", "ok \xC3\xA9", "ok é" },
            // A byte-order mark wins over the declaration.
            { "text/plain; charset=Shift_JIS", "\xEF\xBB\xBF\xE6\x97\xA5", "日" },
        };
        for (const auto& c : cases) {
            // No server is needed: text() works from the headers and the body alone, and finds the
            // header in lower case as well.
            HttpResponse response;
            response.headers.push_back({ "content-type", c.content_type });
            response.body = c.bytes;
            EXPECT_EQ(response.text().value(), c.text) << c.content_type;
        }
        // Invalid bytes in a declared charset become U+FFFD and the rest survives.
        HttpResponse sjis;
        sjis.headers.push_back({ "Content-Type", "text/html; charset=Shift_JIS" });
        sjis.body = "\x93\xFA\xFF\x96\x7B";
        // 0xFF cannot start a character in Shift_JIS, so it alone is replaced, and the two bytes
        // after it still decode to the second character.
        EXPECT_EQ(sjis.text().value(), "日\xEF\xBF\xBD本");
    }

    TEST(HttpClient, JsonIsReadStrictly)
    {
        // The response has no Content-Type, so json() does not depend on one.
        auto parse = [](std::string body) {
            HttpResponse response;
            response.body = std::move(body);
            return response.json();
        };
        EXPECT_EQ(parse(" {\"a\": [1, 2]}\n").value(), (nlohmann::json { { "a", { 1, 2 } } }));
        // In order: an empty body, text after the value, a byte-order mark, single quotes, a
        // trailing comma and invalid UTF-8. The JSON library by itself would skip the mark, and
        // text() accepts it, but json() refuses it.
        for (const char* bad : { "", "{\"a\":1} x", "\xEF\xBB\xBF{}", "{'a':1}", "[1,]", "{\"a\":\"\xFF\"}" })
            EXPECT_EQ(parse(bad).error(), "error decoding response body") << bad;
        // Nesting is bounded so a hostile reply cannot exhaust the stack.
        EXPECT_TRUE(parse(std::string(127, '[') + std::string(127, ']')));
        // One level more than the 127 accepted above, so the pair pins the limit exactly.
        EXPECT_FALSE(parse(std::string(128, '[') + std::string(128, ']')));
        EXPECT_FALSE(parse(std::string(100000, '[') + std::string(100000, ']')));
    }

    TEST(HttpClient, StatusTextUsesTheRegisteredPhrase)
    {
        EXPECT_EQ(http_status_text(404), "404 Not Found");
        EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
        // 299 has no registered phrase, so a fixed text stands in and the number is still shown.
        EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
    }

    TEST(HttpClient, ConcurrentRequestsDoNotInterfere)
    {
        FakeHttpServer server;
        // Each reply repeats the query of its own request, so a reply handed to the wrong thread
        // would show a different number.
        server.set_fallback([](const RecordedRequest& r) { return FakeReply::text(r.query); });
        std::vector<std::thread> threads;
        // Atomic because the threads may raise it at the same time; the total is compared after
        // all of them have been joined.
        std::atomic<int> right { 0 };
        for (int i = 0; i < 16; ++i) {
            // i is copied because the loop changes it while the threads run. The server and the
            // counter are taken by reference, which holds since the joins come before they go out
            // of scope.
            threads.emplace_back([&, i] {
                const auto response = HttpClient().get(server.url("/echo?" + std::to_string(i)));
                if (response && response->body == std::to_string(i))
                    ++right;
            });
        }
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(right.load(), 16);
    }

} // namespace
} // namespace kestrune
