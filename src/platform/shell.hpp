#pragma once

#include "platform/app_context.hpp"
#include "platform/app_handle.hpp"
#include "platform/command.hpp"

#include <functional>
#include <memory>

namespace kestrune {

// The process exit status of a start-up that failed (the shell, the application context or the set-up hook),
// after one line on standard error. The end-to-end tests look for it.
inline constexpr int START_UP_FAILURE_STATUS = 101;

// The set-up hook: called once on the main thread when the event loop starts, after the window was created
// and before any command is served. An error ends the program with START_UP_FAILURE_STATUS.
using SetupHook = std::function<Status(AppHandle&)>;

struct ShellOptions {
    AppContext context;
    std::shared_ptr<StateRegistry> registry;
    SetupHook setup;
    CommandHandler handler;
    // The URL opener plug-in: its command "plugin:opener|open_url" and its link handling in the page (web, mail
    // and telephone links opened with target "_blank", or with Ctrl or Shift, go to the system's opener).
    bool opener_plugin = false;
};

// Runs the desktop shell: creates the window of the context, calls the set-up hook, serves the page and its
// commands until the window is closed. Returns the process exit status (0 when the window was closed,
// START_UP_FAILURE_STATUS when the shell could not build or run the application or the set-up hook failed, after
// one line on standard error). Command-line arguments are not read. Implemented by the GTK shell.
int run_shell(ShellOptions options);

} // namespace kestrune
