#pragma once

#include "platform/page_bridge.hpp"
#include "platform/shell.hpp"

#include <gtk/gtk.h>
#include <memory>
#include <optional>
#include <string>
#include <webkit2/webkit2.h>

namespace kestrune::gtk {

// The application's own origin: the page and everything it loads come from here.
inline constexpr const char* APP_SCHEME = "kestrune";
inline constexpr const char* APP_ORIGIN = "kestrune://localhost";

// Everything the shell holds while the event loop runs. Main thread only. It lives until the process ends.
struct ShellState {
    ShellOptions options;
    std::optional<AppHandle> app;
    std::unique_ptr<PageBridge> bridge;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // The address of the page the view shows now (set when a load is committed).
    std::string committed_uri;
    bool automation = false;
    bool view_handed_to_automation = false;
    int exit_status = 0;
};

// Whether an address belongs to the application's own origin (kestrune://localhost, any path).
bool is_app_uri(const char* uri);

// Serves the embedded page files on the application's scheme.
void register_asset_scheme(WebKitWebContext* context, const EmbeddedFrontend& frontend);

// Registers the script message handler "kestrune" that carries the page's commands to the bridge.
void register_bridge(ShellState& shell, WebKitUserContentManager* content);

// The event sink of the application handle: events go to the page's listeners in the order they were emitted.
std::shared_ptr<EventSink> make_event_sink(ShellState& shell);

} // namespace kestrune::gtk
