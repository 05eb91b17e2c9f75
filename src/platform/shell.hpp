#pragma once

#include "platform/app_context.hpp"
#include "platform/app_handle.hpp"
#include "platform/command.hpp"

#include <functional>
#include <memory>

namespace kestrune {

// The set-up hook: called once on the main thread when the event loop starts, after the window was created
// and before any command is served. An error ends the program with status 101.
using SetupHook = std::function<Status(AppHandle&)>;

struct ShellOptions {
    AppContext context;
    std::shared_ptr<StateRegistry> registry;
    SetupHook setup;
    CommandHandler handler;
};

// Runs the desktop shell: creates the window of the context, calls the set-up hook, serves the page and its
// commands until the window is closed. Returns the process exit status (0 when the window was closed, 101 when
// the shell could not build or run the application). Implemented by the GTK shell.
int run_shell(ShellOptions options);

} // namespace kestrune
