#pragma once

#include "core/result.hpp"
#include "platform/app_handle.hpp"
#include "platform/command.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// The framework commands the shell answers itself.
inline constexpr std::string_view CMD_EVENT_LISTEN = "plugin:event|listen";
inline constexpr std::string_view CMD_EVENT_UNLISTEN = "plugin:event|unlisten";
inline constexpr std::string_view CMD_OPENER_OPEN_URL = "plugin:opener|open_url";

// The error text for a message from a page that is not the application's own.
inline constexpr std::string_view BRIDGE_FOREIGN_PAGE_ERROR
    = "command refused: only the application's own page may call the back end";

// The largest message the page may post, like the program's other limits on what it reads whole (a file, a
// program's output). The page's largest messages, a conversation or a tool's script saved whole, stay far below;
// a larger one is refused with PAGE_MESSAGE_TOO_LARGE_ERROR before anything parses it.
inline constexpr std::size_t MAX_PAGE_MESSAGE_BYTES = std::size_t { 64 } << 20;
inline constexpr std::string_view PAGE_MESSAGE_TOO_LARGE_ERROR = "command message too large";

// Error texts quote a command's name up to this many characters, then "…": the name is whatever the page sent.
inline constexpr std::size_t QUOTED_COMMAND_NAME_LIMIT = 100;

// Reads one message the page posted: the JSON text {"cmd": text, "args": object}. Of a key given twice, the
// last value counts. Fails with an error text for anything else (not JSON, nested too deeply, wrong shape).
Result<CommandCall> read_page_message(std::string_view text);

// The rules of the page bridge, apart from the web view that carries the messages: who may call, when calls
// are served, the framework commands, and which events the page listens to. Used on the main thread only.
class PageBridge {
public:
    struct Config {
        std::string window_label = "main";
        // Framework commands the window may call.
        std::vector<std::string> allowed_framework_commands;
        // Whether the URL opener plug-in is registered ("plugin:opener|open_url").
        bool opener = false;
    };

    PageBridge(Config config, CommandHandler handler);

    // One message from the page. `from_app_page` tells whether the page now shown is the application's own.
    // A message over MAX_PAGE_MESSAGE_BYTES is refused unread. Calls that arrive before start_serving() wait; the
    // reply is always answered, now or later.
    void receive(std::string_view text, bool from_app_page, std::shared_ptr<CommandReply> reply);

    // Called once the set-up hook has returned: serves the calls that waited, in order, then every later one.
    void start_serving(AppHandle app);
    bool serving() const { return m_app.has_value(); }

    // The page was replaced (reload or navigation): its event subscriptions are gone with it.
    void page_replaced();

    // Whether the page listens to an event; only such events are delivered to it.
    bool listens_to(std::string_view event) const;

private:
    void serve(CommandCall call);
    void serve_framework(CommandCall& call);
    void listen(CommandCall& call);
    void unlisten(CommandCall& call);
    void open_url(CommandCall& call);

    Config m_config;
    CommandHandler m_handler;
    std::optional<AppHandle> m_app;
    std::vector<CommandCall> m_waiting;
    std::map<std::uint64_t, std::string> m_listeners; // event id -> event name
    std::uint64_t m_next_event_id = 1;
};

// Whether a text may be used as an event name: letters, digits, "-", "/", ":" and "_", not empty.
bool is_valid_event_name(std::string_view name);

} // namespace kestrune
