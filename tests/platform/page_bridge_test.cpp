/*
 * Drives PageBridge as a page would: command messages go in as text, and each one is settled
 * through a reply object. Harness joins the bridge to a small command handler and to FakeDesktop,
 * and its call() sends a message with a RecordingReply, waits for the answer and checks that there
 * is exactly one. The bridge holds messages back until start_serving, so a test must call that
 * before it uses call(). Expected results are pairs of kind and text, built by value() and
 * error().
 */
#include "platform/page_bridge.hpp"

#include "core/utf8.hpp"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>

namespace kestrune {
namespace {

    // The page's view of one call: how its promise settled.
    class RecordingReply final : public CommandReply {
    public:
        // Both outcomes go into one list with their kind, so a reply that was resolved and then
        // rejected shows up as two answers.
        void resolve(std::string result_json) override { settle("value", std::move(result_json)); }
        void reject(std::string error) override { settle("error", std::move(error)); }

        // ("value", json) or ("error", text); waits up to 5 s for an answer that comes from another thread.
        std::optional<std::pair<std::string, std::string>> answer()
        {
            std::unique_lock lock(m_mutex);
            // The condition is tested before waiting, so an answer that came earlier returns at
            // once, and a wake-up without an answer goes back to waiting. The lock is released
            // during the wait, which lets settle() add one.
            m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return !m_answers.empty(); });
            if (m_answers.empty())
                return std::nullopt;
            return m_answers.front();
        }
        // Counts without waiting: 0 means the call is still open, and more than 1 means it was
        // settled repeatedly.
        std::size_t answers()
        {
            std::lock_guard lock(m_mutex);
            return m_answers.size();
        }

    private:
        void settle(std::string kind, std::string text)
        {
            std::lock_guard lock(m_mutex);
            // Appends and never overwrites, so answer() keeps returning the first outcome while
            // answers() reveals any further one.
            m_answers.emplace_back(std::move(kind), std::move(text));
            m_changed.notify_all();
        }
        std::mutex m_mutex;
        std::condition_variable m_changed;
        std::vector<std::pair<std::string, std::string>> m_answers;
    };

    // Stands in for the desktop without showing anything: the services return fixed results at
    // once, and only open_url keeps a record of what it was asked.
    class FakeDesktop final : public DesktopServices {
    public:
        Result<std::optional<std::string>> pick_folder(const std::string&) override { return std::nullopt; }
        Result<std::optional<std::string>> save_file(const std::string&, const std::string&) override
        {
            return std::nullopt;
        }
        Result<std::string> read_clipboard() override { return std::string(); }
        Status write_clipboard(const std::string&) override { return {}; }
        Result<bool> message_box(const std::string&, const std::string&, MessageIcon, MessageButtons) override
        {
            return true;
        }
        Result<RgbaImage> capture_screen() override { return RgbaImage {}; }
        Status open_url(const std::string& url) override
        {
            std::lock_guard lock(mutex);
            // Recorded before the failure check, so a URL that fails to open is listed in opened
            // as well.
            opened.push_back(url);
            if (url.find("fails") != std::string::npos)
                return fail("Operation not supported");
            return {};
        }
        // Guards opened, which open_url fills; the opener test holds it while it compares the
        // list.
        std::mutex mutex;
        std::vector<std::string> opened;
    };

    using Answer = std::pair<std::string, std::string>;

    struct Harness {
        std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
        std::vector<std::string> handled; // names the application's handler saw, in order
        // Declared last, so it is destroyed first, while handled and desktop still exist. Its
        // handler keeps a pointer to this Harness, so a Harness must stay where it was built and
        // not be copied.
        PageBridge bridge;

        // By default the opener is on and the three framework commands are granted; a test narrows
        // either one to see a refusal.
        explicit Harness(bool opener = true,
            std::vector<std::string> allowed
            = { std::string(CMD_EVENT_LISTEN), std::string(CMD_EVENT_UNLISTEN), std::string(CMD_OPENER_OPEN_URL) })
            : bridge(
                PageBridge::Config { "main", std::move(allowed), opener }, [this](const AppHandle&, CommandCall& call) {
                    // Noted before the name is examined, so handled also lists commands the
                    // handler does not know. Returning true means the command was taken; false
                    // leaves the reply untouched, and the bridge answers "command ... not found".
                    handled.push_back(call.name);
                    if (call.name == "echo") {
                        call.reply->resolve(call.args.dump());
                        return true;
                    }
                    // Leaves the handler without an answer; the bridge must turn the exception's
                    // text into the error the page gets.
                    if (call.name == "throws")
                        throw std::runtime_error("the command broke");
                    return false;
                })
        {
        }

        // Each handle gets a fresh StateRegistry but shares the harness's desktop, so opened URLs
        // can be read there after a call.
        AppHandle app() const { return AppHandle(AppFolders {}, std::make_shared<StateRegistry>(), nullptr, desktop); }

        // Needs start_serving first: otherwise the message stays queued, the wait runs its full 5
        // s and the check fails. Pass false for from_app_page to send the message as a foreign
        // page.
        Answer call(std::string_view message, bool from_app_page = true)
        {
            auto reply = std::make_shared<RecordingReply>();
            bridge.receive(message, from_app_page, reply);
            auto answer = reply->answer();
            EXPECT_TRUE(answer) << "no answer to " << message;
            EXPECT_EQ(reply->answers(), 1U);
            // After a timeout the failure is already reported, and an empty pair lets the test go
            // on without reading a missing answer.
            return answer.value_or(Answer {});
        }
    };

    // Takes JSON text, so a command without a result is value("null"), whereas error() takes the
    // plain message.
    const Answer value(std::string json)
    {
        return { "value", std::move(json) };
    }
    const Answer error(std::string text)
    {
        return { "error", std::move(text) };
    }

    TEST(PageMessage, OnlyJsonTextWithCmdAndArgsObjectIsACall)
    {
        auto call = read_page_message(R"({"cmd": "update_config", "args": {"config": {"a": 1}, "x": [1, 2]}})");
        ASSERT_TRUE(call) << call.error();
        EXPECT_EQ(call->name, "update_config");
        EXPECT_EQ(call->args, nlohmann::json::parse(R"({"config": {"a": 1}, "x": [1, 2]})"));

        // Of a key given twice, the last value counts.
        EXPECT_EQ(read_page_message(R"({"cmd": "a", "args": {"k": 1, "k": 2}})")->args["k"], 2);

        // One text covers all messages that parse but have the wrong shape, whether a key is
        // missing or holds the wrong type.
        const std::string shape = R"(invalid command message: expected {"cmd": text, "args": object})";
        const std::vector<std::pair<std::string, std::string>> refused = {
            { "", "invalid command message: not JSON text" },
            { "{", "invalid command message: not JSON text" },
            { R"({"cmd": "a", "args": {}} trailing)", "invalid command message: not JSON text" },
            { "\"cmd\"", shape },
            { "null", shape },
            { R"({"args": {}})", shape },
            { R"({"cmd": "a"})", shape },
            { R"({"cmd": null, "args": {}})", shape },
            { R"({"cmd": "a", "args": null})", shape },
            { R"({"cmd": "a", "args": "{}"})", shape },
            { std::string(100000, '[') + std::string(100000, ']'), "invalid command message: nested too deeply" },
            { R"({"cmd": "a", "args": {"k": "\ud800"}})", "invalid command message: not JSON text" },
        };
        for (const auto& [text, message] : refused) {
            SCOPED_TRACE(text.substr(0, 40));
            auto result = read_page_message(text);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), message);
        }
        // Nesting the page actually uses passes.
        std::string deep = R"({"cmd": "a", "args": {"v": )" + std::string(100, '[') + std::string(100, ']') + "}}";
        // The 100 arrays sit inside args, which sits inside the message, so 102 levels must pass.
        EXPECT_TRUE(read_page_message(deep));
    }

    TEST(PageBridge, CallsWaitUntilSetUpHasReturnedThenRunInOrder)
    {
        Harness h;
        std::vector<std::shared_ptr<RecordingReply>> replies;
        for (const char* message : { R"({"cmd": "echo", "args": {"n": 1}})", R"({"cmd": "nope", "args": {}})",
                 R"({"cmd": "echo", "args": {"n": 2}})" }) {
            replies.push_back(std::make_shared<RecordingReply>());
            // Calls receive directly, because h.call() would wait for an answer that cannot come
            // before start_serving.
            h.bridge.receive(message, true, replies.back());
        }
        // Even the unknown command is not refused yet: no message is judged by the handler or
        // answered while set-up runs.
        EXPECT_TRUE(h.handled.empty());
        for (auto& reply : replies)
            EXPECT_EQ(reply->answers(), 0U);

        // Works off the waiting calls before it returns, so the next line can check the order
        // without waiting. An unknown command in the middle does not stop the ones after it.
        h.bridge.start_serving(h.app());
        EXPECT_EQ(h.handled, (std::vector<std::string> { "echo", "nope", "echo" }));
        EXPECT_EQ(replies[0]->answer(), value(R"({"n":1})"));
        EXPECT_EQ(replies[1]->answer(), error("command nope not found"));
        EXPECT_EQ(replies[2]->answer(), value(R"({"n":2})"));
        // Later calls are served at once.
        EXPECT_EQ(h.call(R"({"cmd": "echo", "args": {}})"), value("{}"));
    }

    TEST(PageBridge, RefusesForeignPagesBadMessagesAndUnknownCommands)
    {
        Harness h;
        h.bridge.start_serving(h.app());
        // The same echo message would be served from the application's page; only the false flag
        // makes the difference. The framework command after it is refused the same way.
        EXPECT_EQ(h.call(R"({"cmd": "echo", "args": {}})", false), error(std::string(BRIDGE_FOREIGN_PAGE_ERROR)));
        EXPECT_EQ(h.call(R"({"cmd": "plugin:event|listen", "args": {"event": "x"}})", false),
            error(std::string(BRIDGE_FOREIGN_PAGE_ERROR)));
        EXPECT_EQ(h.call("not json"), error("invalid command message: not JSON text"));
        EXPECT_EQ(h.call(R"({"cmd": "get_everything", "args": {}})"), error("command get_everything not found"));
        // An unknown framework command gets the usual "not found" text, but the handler is not
        // asked about it, as the list at the end shows.
        EXPECT_EQ(h.call(R"({"cmd": "plugin:event|emit", "args": {}})"), error("command plugin:event|emit not found"));
        EXPECT_EQ(h.call(R"({"cmd": "throws", "args": {}})"), error("the command broke"));
        // Neither refused message nor framework command reached the application's handler.
        EXPECT_EQ(h.handled, (std::vector<std::string> { "get_everything", "throws" }));
    }

    TEST(PageBridge, AMessageOverTheLimitIsRefusedBeforeItIsRead)
    {
        Harness h;
        h.bridge.start_serving(h.app());
        // Not even JSON: the size alone refuses it.
        std::string over(MAX_PAGE_MESSAGE_BYTES + 1, '[');
        EXPECT_EQ(h.call(over), error("command message too large"));
        // A message of exactly the limit is served.
        const std::string start = R"({"cmd": "echo", "args": {"pad": ")";
        const std::string end = R"("}})";
        // Fills the message so that start, pad and end add up to exactly MAX_PAGE_MESSAGE_BYTES;
        // one more byte would be refused.
        const std::string pad(MAX_PAGE_MESSAGE_BYTES - start.size() - end.size(), 'x');
        EXPECT_EQ(h.call(start + pad + end), value(R"({"pad":")" + pad + R"("})"));
        // A single entry: the oversized message never got as far as the handler.
        EXPECT_EQ(h.handled, (std::vector<std::string> { "echo" }));
    }

    TEST(PageBridge, ErrorTextsQuoteAtMostAHundredCharactersOfAName)
    {
        Harness h;
        h.bridge.start_serving(h.app());
        // Repeats the whole UTF-8 sequence n times, so the expected texts never hold part of a
        // character.
        const auto times = [](std::string_view text, std::size_t n) {
            std::string out;
            for (std::size_t i = 0; i < n; ++i)
                out += text;
            return out;
        };
        const std::vector<std::pair<std::string, std::string>> cases = {
            { times("a", 100), times("a", 100) },
            { times("a", 101), times("a", 100) + "\u2026" },
            { times("\u65e5", 150), times("\u65e5", 100) + "\u2026" },
            { "x" + times("\U0001f600", 200), "x" + times("\U0001f600", 99) + "\u2026" },
            { times("e\u0301", 60), times("e\u0301", 50) + "\u2026" }, // combining marks count as characters
            { "plugin:" + times("z", 500), "plugin:" + times("z", 93) + "\u2026" },
        };
        for (const auto& [name, quoted] : cases) {
            SCOPED_TRACE(name.substr(0, 20));
            const auto answer = h.call(nlohmann::json { { "cmd", name }, { "args", nlohmann::json::object() } }.dump());
            EXPECT_EQ(answer, error("command " + quoted + " not found"));
            // Equal text already implies this, but the check names the rule: a cut must not fall
            // inside a multi-byte character.
            EXPECT_TRUE(is_valid_utf8(answer.second));
        }
    }

    TEST(PageBridge, ListenersAreCountedPerEventAndEndWithThePage)
    {
        Harness h;
        h.bridge.start_serving(h.app());
        const auto first = h.call(R"({"cmd": "plugin:event|listen", "args": {"event": "trace-step",
            "target": {"kind": "Any"}, "handler": 3}})");
        const auto second = h.call(R"({"cmd": "plugin:event|listen", "args": {"event": "trace-step",
            "target": {"kind": "Any"}, "handler": 4}})");
        ASSERT_EQ(first.first, "value");
        ASSERT_EQ(second.first, "value");
        // The answer to listen is the subscription's id as JSON text. Two listeners of one event
        // need different ids, because unlisten ends just the one it names; the id is pasted into
        // that message below.
        EXPECT_NE(first.second, second.second);
        EXPECT_TRUE(h.bridge.listens_to("trace-step"));
        EXPECT_FALSE(h.bridge.listens_to("rag-status"));

        // One subscription ends; the other still holds the event.
        EXPECT_EQ(h.call(R"({"cmd": "plugin:event|unlisten", "args": {"event": "trace-step", "eventId": )"
                      + first.second + "}}"),
            value("null"));
        EXPECT_TRUE(h.bridge.listens_to("trace-step"));
        // An id that belongs to no subscription is answered like a successful unlisten and leaves
        // the remaining one alone.
        EXPECT_EQ(h.call(R"({"cmd": "plugin:event|unlisten", "args": {"event": "trace-step", "eventId": 999}})"),
            value("null"));
        EXPECT_TRUE(h.bridge.listens_to("trace-step"));

        // Listens without a target, which is accepted, so that two different events are held when
        // the page is replaced.
        h.call(R"({"cmd": "plugin:event|listen", "args": {"event": "rag-status", "handler": 5}})");
        h.bridge.page_replaced();
        EXPECT_FALSE(h.bridge.listens_to("trace-step"));
        EXPECT_FALSE(h.bridge.listens_to("rag-status"));

        // An event name must be a text that is not empty and has no space, and eventId must be a
        // number: "1" in quotes is refused.
        for (const char* bad : { R"({"cmd": "plugin:event|listen", "args": {}})",
                 R"({"cmd": "plugin:event|listen", "args": {"event": 5}})",
                 R"({"cmd": "plugin:event|listen", "args": {"event": "a b"}})",
                 R"({"cmd": "plugin:event|listen", "args": {"event": ""}})",
                 R"({"cmd": "plugin:event|unlisten", "args": {"event": "x", "eventId": "1"}})" }) {
            SCOPED_TRACE(bad);
            auto answer = h.call(bad);
            EXPECT_EQ(answer.first, "error");
            EXPECT_TRUE(answer.second.starts_with("invalid arguments for command plugin:event|")) << answer.second;
        }
    }

    TEST(PageBridge, OpenerOpensOnlyUrlsInItsScope)
    {
        Harness h;
        h.bridge.start_serving(h.app());
        // Dumping the URL as JSON adds the quotes and any escapes, so every test URL arrives in a
        // well-formed message.
        const auto open = [&](const std::string& url) {
            return h.call(R"({"cmd": "plugin:opener|open_url", "args": {"url": )" + nlohmann::json(url).dump() + "}}");
        };
        for (const std::string url : { "https://example.com/a", "http://example.com", "mailto:a@example.com",
                 "tel:+1-555-0100", "HTTPS://EXAMPLE.COM" })
            EXPECT_EQ(open(url), value("null")) << url;
        for (const std::string url : { "file:///etc/passwd", "javascript:alert(1)", "ftp://example.com", "https:/x",
                 " https://example.com", "kestrune://localhost/", "" })
            EXPECT_EQ(open(url), error("url not allowed by the opener's scope: " + url)) << url;
        // The opener's own failure reaches the page.
        EXPECT_EQ(open("https://fails.example.com"), error("Operation not supported"));
        std::lock_guard lock(h.desktop->mutex);
        // Refused URLs never reach the desktop. The failing one does, since it was in scope and
        // only the opening failed.
        EXPECT_EQ(h.desktop->opened,
            (std::vector<std::string> { "https://example.com/a", "http://example.com", "mailto:a@example.com",
                "tel:+1-555-0100", "HTTPS://EXAMPLE.COM", "https://fails.example.com" }));
    }

    TEST(PageBridge, FrameworkCommandsOutsideTheGrantAreRefused)
    {
        // Without the opener plug-in its command does not exist; without the grant a command is not allowed.
        Harness no_opener(false);
        no_opener.bridge.start_serving(no_opener.app());
        EXPECT_EQ(no_opener.call(R"({"cmd": "plugin:opener|open_url", "args": {"url": "https://a.example"}})"),
            error("command plugin:opener|open_url not found"));

        // The opener is on here, but only listening is granted. Unlisten is a command the bridge
        // knows, so the answer is "not allowed" with the window's name from the Config, and not
        // "not found".
        Harness no_grant(true, { std::string(CMD_EVENT_LISTEN) });
        no_grant.bridge.start_serving(no_grant.app());
        EXPECT_EQ(no_grant.call(R"({"cmd": "plugin:event|unlisten", "args": {"event": "x", "eventId": 1}})"),
            error("command plugin:event|unlisten not allowed on window \"main\""));
        EXPECT_TRUE(no_grant.desktop->opened.empty());
    }

} // namespace
} // namespace kestrune
