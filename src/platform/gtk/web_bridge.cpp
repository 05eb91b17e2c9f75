#include "core/utf8.hpp"
#include "platform/gtk/event_poll.hpp"
#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/shell_state.hpp"

#include "core/json_value.hpp"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <gio/gio.h>
#include <utility>

namespace kestrune::gtk {

namespace {

    // A poll answered with no events: the page simply asks again.
    constexpr const char* EMPTY_POLL_ANSWER = "[]";

    void finish_with_error(WebKitURISchemeRequest* request, const char* text)
    {
        fail_scheme_request(request, G_IO_ERROR_PERMISSION_DENIED, text);
    }

    // Answers a request the bridge holds a reference to with a JSON text, and lets the request go.
    void finish_held(WebKitURISchemeRequest* request, std::string text)
    {
        finish_scheme_request(request, std::move(text), "application/json", { { "Cache-Control", "no-store" } });
        g_object_unref(request);
    }

    gboolean on_held_reply_timer(gpointer data);

    // Sends the held replies that may go now and keeps a timer for the first one still held, so that a reply
    // waits at most HELD_REPLY_LIMIT for a page that does not take its events.
    void send_due_replies(ShellState& shell)
    {
        for (auto& send : shell.outbox.replies_due(PageOutbox::Clock::now()))
            send();
        const auto deadline = shell.outbox.next_deadline();
        if (!deadline || shell.held_reply_timer != 0)
            return;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - PageOutbox::Clock::now());
        shell.held_reply_timer
            = g_timeout_add(static_cast<guint>(std::max<std::int64_t>(wait.count(), 0)), &on_held_reply_timer, &shell);
    }

    gboolean on_held_reply_timer(gpointer data)
    {
        auto& shell = *static_cast<ShellState*>(data);
        shell.held_reply_timer = 0;
        send_due_replies(shell);
        return G_SOURCE_REMOVE;
    }

    // Events emitted before a reply reach the page before it: a reply waits while such events are queued, until
    // the page's next poll has taken them (or the page is gone, or the wait is over). So a run's last steps do not
    // arrive after its answer, and a page that stopped polling still gets its answers.
    void finish_in_order(ShellState& shell, WebKitURISchemeRequest* request, std::string text)
    {
        shell.outbox.hold_reply([request, text = std::move(text)]() mutable { finish_held(request, std::move(text)); },
            PageOutbox::Clock::now());
        send_due_replies(shell);
    }

    // The answer to one command request. The page's promise settles with the JSON text {"ok": true, "value": ...}
    // or {"ok": false, "error": "..."} as the response body. The request is finished on the main thread, once; a
    // reply dropped unanswered still settles the promise, so the page never waits forever.
    class WebReply final : public CommandReply {
    public:
        WebReply(ShellState& shell, WebKitURISchemeRequest* request)
            : m_shell(shell)
            , m_request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)))
        {
        }

        ~WebReply() override
        {
            if (!m_answered.exchange(true))
                finish(error_text("the command gave no answer"));
            // The last reference may be dropped on a task thread; WebKit's objects go away on the main thread.
            post_to_main([request = m_request] { g_object_unref(request); });
        }

        WebReply(const WebReply&) = delete;
        WebReply& operator=(const WebReply&) = delete;

        void resolve(std::string result_json) override
        {
            if (m_answered.exchange(true))
                return;
            finish(
                R"({"ok":true,"value":)" + (result_json.empty() ? std::string("null") : utf8_lossy(result_json)) + "}");
        }

        void reject(std::string error) override
        {
            if (m_answered.exchange(true))
                return;
            finish(error_text(error));
        }

    private:
        static std::string error_text(const std::string& error)
        {
            return nlohmann::json { { "ok", false }, { "error", utf8_lossy(error) } }.dump();
        }

        // The request holds one more reference for the finishing task, dropped there.
        void finish(std::string text)
        {
            post_to_main([&shell = m_shell, request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(m_request)),
                             text = std::move(text)]() mutable { finish_in_order(shell, request, std::move(text)); });
        }

        ShellState& m_shell;
        WebKitURISchemeRequest* m_request;
        std::atomic<bool> m_answered { false };
    };

    // Only the application's own page may command the back end: the request comes from the app's view while that
    // view shows the app's origin, and a request that names its origin names the app's. A frame of another origin
    // inside the app's page (a sandboxed one, say) sends its own origin, or "null".
    bool from_app_page(const ShellState& shell, WebKitURISchemeRequest* request)
    {
        if (!shell.view || webkit_uri_scheme_request_get_web_view(request) != shell.view
            || !is_app_uri(shell.committed_uri.c_str()))
            return false;
        SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
        const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
        return !origin || std::strcmp(origin, APP_ORIGIN) == 0;
    }

    bool is_post(WebKitURISchemeRequest* request)
    {
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        return method && std::strcmp(method, "POST") == 0;
    }

    // The request body, read in pieces; an absent body is the empty text. A body over MAX_PAGE_MESSAGE_BYTES is
    // refused as soon as the reading passes the limit, so the main thread never copies or parses more than that:
    // a message of hundreds of MiB read whole froze the window for seconds and took several times its size.
    Result<std::string> read_body(WebKitURISchemeRequest* request)
    {
        GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
        if (!body)
            return std::string();
        std::string text;
        char buffer[65536];
        GError* error = nullptr;
        bool too_large = false;
        for (;;) {
            const gssize count = g_input_stream_read(body, buffer, sizeof buffer, nullptr, &error);
            if (count <= 0)
                break;
            if (static_cast<std::size_t>(count) > MAX_PAGE_MESSAGE_BYTES - text.size()) {
                too_large = true;
                break;
            }
            text.append(buffer, static_cast<std::size_t>(count));
        }
        g_object_unref(body);
        if (too_large)
            return fail(std::string(PAGE_MESSAGE_TOO_LARGE_ERROR));
        if (error) {
            std::string message = error->message;
            g_error_free(error);
            return fail("cannot read the command: " + message);
        }
        return text;
    }

    void on_command_request(ShellState& shell, WebKitURISchemeRequest* request)
    {
        auto answer = std::make_shared<WebReply>(shell, request);
        auto text = read_body(request);
        if (!text) {
            answer->reject(text.error());
            return;
        }
        shell.bridge->receive(*text, from_app_page(shell, request), std::move(answer));
    }

    // Answers the waiting poll with every queued event, in the order they were emitted: a JSON array of
    // [event name, payload JSON text] pairs.
    void flush_events(ShellState& shell)
    {
        if (!shell.event_poll || !shell.outbox.has_events())
            return;
        auto batch = nlohmann::json::array();
        for (auto& event : shell.outbox.take_events())
            batch.push_back({ utf8_lossy(event.name), utf8_lossy(event.payload_json) });
        finish_held(std::exchange(shell.event_poll, nullptr), batch.dump());
    }

    // The page keeps one poll waiting; a newer one takes its place, and the older is answered empty.
    void on_events_request(ShellState& shell, WebKitURISchemeRequest* request)
    {
        if (!from_app_page(shell, request)) {
            finish_with_error(request, std::string(BRIDGE_FOREIGN_PAGE_ERROR).c_str());
            return;
        }
        if (WebKitURISchemeRequest* older = std::exchange(shell.event_poll, nullptr))
            finish_held(older, EMPTY_POLL_ANSWER);
        shell.event_poll = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
        flush_events(shell);
        send_due_replies(shell);
    }

    void deliver_event(ShellState& shell, std::string event, std::string payload_json)
    {
        if (!shell.view || !shell.bridge->listens_to(event))
            return;
        shell.outbox.add_event(std::move(event), std::move(payload_json));
        flush_events(shell);
        // Taken by the poll, or dropped for room: a reply held behind this event's forerunners may be free.
        send_due_replies(shell);
    }

    class WebEventSink final : public EventSink {
    public:
        explicit WebEventSink(ShellState& shell)
            : m_shell(shell)
        {
        }

        void emit(std::string_view event, std::string payload_json) override
        {
            post_to_main([&shell = m_shell, event = std::string(event), payload = std::move(payload_json)]() mutable {
                deliver_event(shell, std::move(event), std::move(payload));
            });
        }

    private:
        ShellState& m_shell;
    };

} // namespace

bool serve_bridge_request(ShellState& shell, WebKitURISchemeRequest* request)
{
    const char* path = webkit_uri_scheme_request_get_path(request);
    const bool command = path && std::strcmp(path, BRIDGE_COMMAND_PATH) == 0;
    const bool events = path && std::strcmp(path, BRIDGE_EVENTS_PATH) == 0;
    if (!command && !events)
        return false;
    if (!is_post(request))
        finish_with_error(request, "the bridge takes POST requests only");
    else if (command)
        on_command_request(shell, request);
    else
        on_events_request(shell, request);
    return true;
}

void forget_page_events(ShellState& shell)
{
    auto held = shell.outbox.clear();
    if (WebKitURISchemeRequest* poll = std::exchange(shell.event_poll, nullptr))
        finish_held(poll, EMPTY_POLL_ANSWER);
    for (auto& send : held)
        send();
}

void register_bridge(ShellState&, WebKitUserContentManager* content)
{
    WebKitUserScript* events = webkit_user_script_new(EVENT_POLL_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, events);
    webkit_user_script_unref(events);
}

std::shared_ptr<EventSink> make_event_sink(ShellState& shell)
{
    return std::make_shared<WebEventSink>(shell);
}

} // namespace kestrune::gtk
