#pragma once

#include "platform/page_bridge.hpp"
#include "platform/page_outbox.hpp"
#include "platform/shell.hpp"

#include <gtk/gtk.h>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <webkit2/webkit2.h>

namespace kestrune::gtk {

// The application's own origin: the page and everything it loads come from here.
inline constexpr const char* APP_SCHEME = "kestrune";
inline constexpr const char* APP_ORIGIN = "kestrune://localhost";

// The bridge's addresses on the app's origin. The page posts each command's JSON text to the first and gets the
// reply as the response; the shell's event script keeps one request waiting on the second, answered with the
// events emitted since. Requests, not script messages: the shell then never runs a script engine of its own.
inline constexpr const char* BRIDGE_COMMAND_PATH = "/__bridge/command";
inline constexpr const char* BRIDGE_EVENTS_PATH = "/__bridge/events";

// Everything the shell holds while the event loop runs. Main thread only. It lives until the process ends.
struct ShellState {
    ShellOptions options;
    std::optional<AppHandle> app;
    std::unique_ptr<PageBridge> bridge;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // The address of the page the view shows now (set when a load is committed).
    std::string committed_uri;
    // Events for the page not yet handed over and the command replies held behind them, and the page's waiting
    // poll.
    PageOutbox outbox;
    WebKitURISchemeRequest* event_poll = nullptr;
    // The timer that sends a held reply the page's poll has not freed in time; 0 when none runs.
    guint held_reply_timer = 0;
    bool automation = false;
    bool view_handed_to_automation = false;
    int exit_status = 0;
};

// Whether an address belongs to the application's own origin (kestrune://localhost, any path).
bool is_app_uri(const char* uri);

// Serves the embedded page files and the bridge's requests on the application's scheme.
void register_asset_scheme(WebKitWebContext* context, ShellState& shell);

// Finishes a request on the application's scheme with `body` as a 200 response of `content_type`. The type also
// travels as a header, so the page's own requests (fetch) see it too; `headers` are added beside it.
void finish_scheme_request(WebKitURISchemeRequest* request, std::string body, const char* content_type,
    std::initializer_list<std::pair<const char*, const char*>> headers);

// Fails a request on the application's scheme with `text` as the error the page sees.
void fail_scheme_request(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text);

// Answers a request to one of the bridge's addresses and returns true; returns false for any other address.
bool serve_bridge_request(ShellState& shell, WebKitURISchemeRequest* request);

// The page was replaced: events queued for it are dropped and its waiting poll is answered empty.
void forget_page_events(ShellState& shell);

// Places the script that fetches events for the page into every page the view shows.
void register_bridge(ShellState& shell, WebKitUserContentManager* content);

// The event sink of the application handle: events go to the page's listeners in the order they were emitted.
std::shared_ptr<EventSink> make_event_sink(ShellState& shell);

} // namespace kestrune::gtk
