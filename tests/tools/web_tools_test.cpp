/*
 * Tests web search, page fetching and URL encoding against a local fake HTTP server. The helpers
 * build result markup, queue one reply, run a tool on it and hand back its JSON, so most tests
 * just compare a page with what was extracted from it. Search reads result blocks first and falls
 * back to plain links; fetching reduces a page to its visible text and cuts it to a fixed length.
 * The remaining tests cover the failures: refused connections, bad addresses, redirects, limits
 * and cancellation.
 */
#include "tools/web_tools.hpp"

#include "core/utf8.hpp"
#include "support/fake_http_server.hpp"

#include "core/json_value.hpp"
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kestrune {
namespace {

    using namespace std::chrono_literals;

    // Builds one search hit. The two closing div tags at the end are for the snippet div, which
    // div_snippet leaves open, and for the outer result div. The address also appears as text in
    // the extras div, where it must not be taken for part of the title or the snippet.
    std::string result_block(const std::string& url, const std::string& title, const std::string& snippet_markup)
    {
        return "<div class=\"result\"><h2 class=\"result__title\"><a class=\"result__a\" rel=\"noopener\" href=\"" + url
            + "\">" + title + "</a></h2>\n<div class=\"result__extras\">" + url + "</div>\n" + snippet_markup
            + "</div>\n</div>\n";
    }

    // Leaves its div open on purpose, because result_block adds the closing tag.
    std::string div_snippet(const std::string& text)
    {
        return "<div class=\"result__snippet\">" + text;
    }

    // Queues the page and then searches for "q", which fills the "{}" of the endpoint. A failed
    // search is reported through EXPECT, since ASSERT cannot be used in a function that returns a
    // value; the caller then gets a null JSON value.
    nlohmann::json search(FakeHttpServer& server, const std::string& page, int status = 200)
    {
        server.enqueue("/html/", FakeReply::html(page, status));
        auto result = web_search_tool("q", server.url("/html/?q={}"), nullptr);
        EXPECT_TRUE(result) << result.error();
        return result.value_or(nlohmann::json());
    }

    // Serves the reply at /page and fetches it. The reply has to be queued before the call, and a
    // failure is reported as in search.
    nlohmann::json fetch(FakeHttpServer& server, FakeReply reply)
    {
        server.enqueue("/page", std::move(reply));
        auto result = fetch_web_page_tool(server.url("/page"), nullptr);
        EXPECT_TRUE(result) << result.error();
        return result.value_or(nlohmann::json());
    }

    TEST(EncodeUrlComponent, EncodesEveryByteButTheUnreservedOnes)
    {
        // Encoding works on UTF-8 bytes and not on characters: é is C3 A9 and becomes "%C3%A9",
        // and each character of 東京 gives three escapes. Letters, digits and "-._~" stay as they
        // are, and a space is "%20", not "+".
        const std::pair<std::string, std::string> cases[] = {
            { "a b&c", "a%20b%26c" },
            { "é", "%C3%A9" },
            { "AZaz09-._~", "AZaz09-._~" },
            { "+/?=#%", "%2B%2F%3F%3D%23%25" },
            { "東京", "%E6%9D%B1%E4%BA%AC" },
            { "", "" },
        };
        for (const auto& [in, out] : cases)
            EXPECT_EQ(encode_url_component(in), out) << in;
    }

    TEST(WebSearch, QueryGoesIntoTheEndpointTemplate)
    {
        FakeHttpServer server;
        // The cases use different paths, so a fallback answers whatever is requested instead of
        // one queued reply per path.
        server.set_fallback([](const RecordedRequest&) { return FakeReply::html("<html></html>"); });
        // Each "{}" is replaced, not just the first, as the case with two of them shows. The
        // encoded "&" (%26) keeps the query from being split into two parameters.
        const std::pair<std::string, std::string> cases[] = {
            { "/html/?q={}", "/html/?q=tokyo%20%26%20caf%C3%A9" },
            { "/search?q=", "/search?q=tokyo%20%26%20caf%C3%A9" }, // no "{}": appended
            { "/s?a={}&b={}", "/s?a=tokyo%20%26%20caf%C3%A9&b=tokyo%20%26%20caf%C3%A9" },
        };
        for (const auto& [endpoint, target] : cases) {
            const auto result = web_search_tool("tokyo & café", server.url(endpoint), nullptr);
            ASSERT_TRUE(result) << result.error();
            // The result repeats the query as it was given, not in its encoded form.
            EXPECT_EQ((*result)["query"], "tokyo & café");
            EXPECT_EQ(server.requests().back().target, target);
        }
        EXPECT_EQ(server.requests().back().header("User-Agent"), std::string(BROWSER_USER_AGENT));
    }

    TEST(WebSearch, TakesTheFirstEightHitsInPageOrder)
    {
        FakeHttpServer server;
        std::string page = "<html><body>";
        // Twelve hits are offered and eight are expected; numbering them from 1 lets the loop
        // below check both the order and the cut.
        for (int i = 1; i <= 12; ++i)
            page += result_block("https://site" + std::to_string(i) + ".example/", "Title " + std::to_string(i),
                div_snippet("Snippet " + std::to_string(i)));
        page += "</body></html>";
        const auto result = search(server, page);
        const auto& results = result["results"];
        ASSERT_EQ(results.size(), 8U);
        for (std::size_t i = 0; i < 8; ++i) {
            EXPECT_EQ(results[i]["url"], "https://site" + std::to_string(i + 1) + ".example/");
            EXPECT_EQ(results[i]["title"], "Title " + std::to_string(i + 1));
        }
        // A notice accompanies an empty result list, so it must be absent when there are hits.
        EXPECT_FALSE(result.contains("notice"));
    }

    TEST(WebSearch, TitlesAndSnippetsLoseTagsAndOuterSpaceOnly)
    {
        FakeHttpServer server;
        // The four blocks use an anchor, a div, a span and an empty div as snippet. Tags are
        // removed, but entities such as "&amp;" stay encoded in titles and addresses alike.
        const std::string page = result_block("https://a.example/?x=1&amp;y=2", "  <b>Tokyo</b> &amp; <b>Osaka</b>\n ",
                                     "<a class=\"result__snippet\" href=\"https://a.example/\">Snippet <b>one</b></a>")
            + result_block("https://b.example/", "B", div_snippet("  Second\u3000snippet  "))
            + result_block("https://c.example/", "C", "<span class=\"result__snippet\">Third <i>one</i></span>")
            + result_block("https://d.example/", "", div_snippet(""));
        const auto results = search(server, page)["results"];
        ASSERT_EQ(results.size(), 4U);
        EXPECT_EQ(results[0]["title"], "Tokyo &amp; Osaka");
        EXPECT_EQ(results[0]["url"], "https://a.example/?x=1&amp;y=2");
        // The anchor alternative matches first, so the rest of its opening tag is part of the snippet.
        EXPECT_EQ(results[0]["snippet"], "href=\"https://a.example/\">Snippet one");
        // The div alternative leaves the tag's ">".
        EXPECT_EQ(results[1]["snippet"], ">  Second\u3000snippet");
        EXPECT_EQ(results[2]["snippet"], "Third one");
        // Empty texts still make a hit.
        EXPECT_EQ(results[3]["title"], "");
        EXPECT_EQ(results[3]["snippet"], ">");
    }

    TEST(WebSearch, FallsBackToPlainLinksAmongTheFirstFive)
    {
        FakeHttpServer server;
        // No result blocks here, so the plain links are examined. Links to the search engines are
        // left out of the results but still use up one of the five looks.
        const std::string engine_links = "<a href=\"https://duckduckgo.com/a\">DDG</a>\n"
                                         "<a href=\"https://html.duckduckgo.com/b\">DDG html</a>\n"
                                         "<a href=\"https://www.google.com/c\">Google</a>\n"
                                         "<a href=\"http://duckduckgo.com/d\">DDG plain</a>\n"
                                         "<a href=\"https://google.com/e\">Google bare</a>\n";
        // Five engine links use up the five looks: the sixth, a real page, is never reached.
        const auto none = search(server, engine_links + "<a href=\"https://news.example/\">News</a>");
        EXPECT_TRUE(none["results"].empty());
        EXPECT_EQ(none["notice"], std::string(NO_RESULTS_NOTICE));

        // A link is looked at if its address is absolute, the tag ends right after href and the
        // text stays on one line. That rules out the relative link, the one with a class and the
        // one with a line break. The five looks then go to the first link, which is skipped as an
        // engine link, and to one, two, three and four, leaving four results.
        const std::string mixed = "<a href=\"https://duckduckgo.com/x\">skip</a>\n"
                                  "<a href=\"/relative\">not absolute</a>\n"
                                  "<a href=\"https://one.example/\">  <b>Bold</b> one  </a>\n"
                                  "<a href=\"https://attr.example/\" class=\"x\">attribute after href</a>\n"
                                  "<a href=\"https://broken.example/\">line\nbreak</a>\n"
                                  "<a href=\"https://two.example/p?q=1\">Two</a>\n"
                                  "<a href=\"https://three.example/\">Three</a>\n"
                                  "<a href=\"https://four.example/\">Four</a>\n"
                                  "<a href=\"https://five.example/\">Five: past the five looks</a>\n";
        const auto found = search(server, mixed);
        const auto& results = found["results"];
        ASSERT_EQ(results.size(), 4U) << results.dump();
        // Titles found this way are trimmed but keep their inner tags, unlike titles from result
        // blocks. The snippet is a fixed text.
        EXPECT_EQ(results[0],
            (nlohmann::json { { "title", "<b>Bold</b> one" }, { "url", "https://one.example/" },
                { "snippet", std::string(FALLBACK_SNIPPET) } }));
        EXPECT_EQ(results[1]["url"], "https://two.example/p?q=1");
        EXPECT_EQ(results[2]["url"], "https://three.example/");
        EXPECT_EQ(results[3]["url"], "https://four.example/");
        EXPECT_FALSE(found.contains("notice"));
    }

    TEST(WebSearch, ErrorStatusPagesAreSearchedLikeAnyOther)
    {
        FakeHttpServer server;
        // With a 503 status and no links, the search still succeeds and returns an empty list with
        // the notice, not an error.
        const auto empty = search(server, "<html><body><h1>503 Service Unavailable</h1></body></html>", 503);
        EXPECT_EQ(empty,
            (nlohmann::json { { "query", "q" }, { "results", nlohmann::json::array() },
                { "notice", std::string(NO_RESULTS_NOTICE) } }));
        // Result blocks are taken from a page with status 500 as well.
        const auto hits = search(server, result_block("https://x.example/", "X", div_snippet("s")), 500);
        EXPECT_EQ(hits["results"].size(), 1U);
    }

    TEST(WebSearch, FailuresComeBackAsTheClientText)
    {
        const std::string endpoint = "http://127.0.0.1:" + std::to_string(unused_local_port()) + "/html/?q={}";
        const auto refused = web_search_tool("a b", endpoint, nullptr);
        ASSERT_FALSE(refused);
        // Builds the address as the client sends it, since the error quotes it after encoding:
        // "{}" has become "a%20b".
        std::string sent = endpoint;
        sent.replace(sent.find("{}"), 2, "a%20b");
        EXPECT_EQ(refused.error(), "error sending request for url (" + sent + "): connection refused");
        // An empty endpoint leaves only the encoded query, which is no address.
        const auto empty = web_search_tool("x", "", nullptr);
        ASSERT_FALSE(empty);
        EXPECT_TRUE(empty.error().starts_with("builder error for url (x)")) << empty.error();
    }

    TEST(FetchWebPage, KeepsTheVisibleTextOfTheBody)
    {
        FakeHttpServer server;
        // Text between the body tags is kept, whatever the case of the tag names. Complete script
        // and style elements go with their content, each other tag becomes a space, and runs of
        // whitespace shrink to one space with none at the ends. So "a<b>b</b>c" gives "a b c".
        // Ideographic, no-break and em spaces count as whitespace, while entities stay encoded.
        const std::pair<std::string, std::string> cases[] = {
            { "<html><head><title>T</title><style>h1{}</style></head><BODY class=\"x\">\n<h1>Hello</h1>\n"
              "<p>World</p></Body><footer>after</footer></html>",
                "Hello World" },
            // No closing body tag: the whole page, head included.
            { "<html><head><title>Head title</title></head><body><p>Text</p>", "Head title Text" },
            // An unclosed script is not deleted: its tags become spaces and its text stays.
            { "<body><p>a</p><script>var x = 1;</body>", "a var x = 1;" },
            { "<body><SCRIPT type=\"t\">\nalert(1)\n</script><Style>\np{}\n</STYLE>kept</body>", "kept" },
            { "<body>a<b>b</b>c</body>", "a b c" },
            { "<body>\u3000 x\u00A0\u2003y\t\n&amp;&lt; </body>", "x y &amp;&lt;" },
            { "", "" },
        };
        for (const auto& [html, text] : cases) {
            const auto result = fetch(server, FakeReply::html(html));
            EXPECT_EQ(result["content"], text) << html;
            EXPECT_EQ(result["url"], server.url("/page"));
        }
        EXPECT_EQ(server.requests().back().header("User-Agent"), std::string(BROWSER_USER_AGENT));
    }

    TEST(FetchWebPage, CutsAtSevenThousandCodePoints)
    {
        FakeHttpServer server;
        // 6999 letters, an astral character, one more: 7001 code points, the astral one kept whole.
        const auto astral = fetch(server, FakeReply::html(std::string(6999, 'x') + "\U0001F600y"));
        const std::string content = astral["content"];
        // The limit counts code points and not bytes: the emoji takes four bytes in UTF-8 but
        // counts as one. The final "y" would be number 7001 and is dropped.
        EXPECT_EQ(utf8_code_points(content), 7000U);
        EXPECT_TRUE(content.ends_with("x\U0001F600"));

        // The cut may end in a space, which stays.
        const auto spaced = fetch(server, FakeReply::html(std::string(6999, 'x') + " yz"));
        const std::string cut = spaced["content"];
        // All characters are ASCII here, so bytes equal code points: 6999 letters and the space
        // make 7000, and "yz" is cut. The trimming of outer space therefore comes before the cut
        // and is not repeated after it.
        EXPECT_EQ(cut.size(), 7000U);
        EXPECT_EQ(cut.back(), ' ');

        // A text of exactly the limit passes through whole, which guards against cutting one
        // character too early.
        const auto exact = fetch(server, FakeReply::html(std::string(7000, 'x')));
        EXPECT_EQ(exact["content"].get<std::string>().size(), 7000U);
    }

    TEST(FetchWebPage, DecodesByTheDeclaredCharset)
    {
        FakeHttpServer server;
        // "<title>テスト</title>" and "<p>日本語のページ</p>" in Shift_JIS.
        const std::string sjis = "<html><head><title>\x83"
                                 "e\x83X\x83g</title></head><body><p>\x93\xFA\x96{\x8C\xEA"
                                 "\x82\xCC\x83y\x81[\x83W</p></body></html>";
        // The charset comes from the Content-Type header; the page itself declares none. The title
        // is missing from the content because this page has a closed body, and the head lies
        // outside it.
        const auto page = fetch(server, FakeReply::text(sjis, "text/html; charset=Shift_JIS"));
        EXPECT_EQ(page["content"], "日本語のページ");

        // Invalid bytes become U+FFFD and the result can still be written as JSON.
        const auto invalid = fetch(server, FakeReply::text("<body>ok\xFF\xFE done</body>", "text/html"));
        // Each of the two bad bytes gives its own replacement character, and the text after them
        // is kept.
        EXPECT_EQ(invalid["content"], "ok\uFFFD\uFFFD done");
        // Writing JSON with dump throws on invalid UTF-8 by default, so the decoding must have
        // replaced the bytes before this point.
        EXPECT_NO_THROW((void)invalid.dump());

        // An error page is read like any other.
        const auto missing = fetch(server, FakeReply::html("<body>Not here</body>", 404));
        EXPECT_EQ(missing["content"], "Not here");
    }

    TEST(FetchWebPage, FailuresAndLimits)
    {
        FakeHttpServer server;
        // A file address is rejected while the request is built, so nothing is read from disk.
        const auto file = fetch_web_page_tool("file:///etc/passwd", nullptr);
        ASSERT_FALSE(file);
        EXPECT_TRUE(file.error().starts_with("builder error for url (file:///etc/passwd)")) << file.error();

        // The scheme rule must hold for redirect targets too: the first address is plain http and
        // the reply sends the client on to a file address.
        FakeReply to_file;
        to_file.status = 302;
        to_file.headers.push_back({ "Location", "file:///etc/passwd" });
        server.enqueue("/redirect", to_file);
        const auto redirected = fetch_web_page_tool(server.url("/redirect"), nullptr);
        ASSERT_FALSE(redirected);
        EXPECT_TRUE(redirected.error().starts_with("error following redirect")) << redirected.error();

        // Each limit on its own: a body limit with a short time limit would fail as timed out on a busy machine.
        const WebRequestLimits small_body { WEB_REQUEST_LIMITS.timeout, 100 };
        const WebRequestLimits short_time { 300ms, WEB_REQUEST_LIMITS.max_body_bytes };
        // One byte over the limit of 100 is enough to fail the fetch; the body is not shortened to
        // fit.
        server.enqueue("/big", FakeReply::html(std::string(101, 'x')));
        const auto big = fetch_web_page_tool(server.url("/big"), nullptr, small_body);
        ASSERT_FALSE(big);
        EXPECT_EQ(big.error(),
            "error reading response body for url (" + server.url("/big") + "): the body is larger than 100 bytes");

        FakeReply stalled = FakeReply::html("<body>late</body>");
        // The delay of 5 seconds is far above the 300 ms limit, so the timeout comes first even on
        // a slow machine.
        stalled.delay = 5s;
        server.enqueue("/stalled", stalled);
        const auto slow = fetch_web_page_tool(server.url("/stalled"), nullptr, short_time);
        ASSERT_FALSE(slow);
        EXPECT_EQ(slow.error(), "error sending request for url (" + server.url("/stalled") + "): operation timed out");
    }

    // Shows that setting the stop flag ends a request that is already waiting for its reply. The
    // main thread blocks in the fetch while a second thread waits until the server has reached the
    // held reply and then sets the flag.
    TEST(WebTools, AStoppedRunAbandonsTheRequest)
    {
        FakeHttpServer server;
        auto gate = std::make_shared<ReplyGate>();
        FakeReply held = FakeReply::html("<body>never</body>");
        // With the gate closed the server holds the reply back, so the fetch cannot end by
        // receiving the page.
        held.gate = gate;
        server.enqueue("/held", held);
        auto stop = std::make_shared<std::atomic<bool>>(false);
        // Waiting for the gate first makes sure that the request is under way when the flag is
        // set; a flag set earlier would test a run stopped before it began.
        std::thread stopper([&] {
            gate->wait_until_reached();
            stop->store(true);
        });
        const auto result = fetch_web_page_tool(server.url("/held"), stop);
        // Join and open come before the assertion, because a failing ASSERT returns at once: a
        // thread destroyed while still joinable ends the program, and the gate would stay closed
        // while the server is torn down.
        stopper.join();
        gate->open();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "error sending request for url (" + server.url("/held") + "): request cancelled");
    }

} // namespace
} // namespace kestrune
