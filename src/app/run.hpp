#pragma once

#include "core/result.hpp"
#include "platform/app_handle.hpp"
#include "platform/command.hpp"

namespace kestrune {

// The program's start: assembles the application on the desktop shell and runs its event loop. Never returns:
// the process ends with the shell's exit status (0 when the window is closed, START_UP_FAILURE_STATUS on a start-up
// failure).
[[noreturn]] void run();

// run() with another command handler in place of invoke_dispatcher: the end-to-end test build wraps the
// dispatcher with commands of its own. Never returns.
[[noreturn]] void run_with_command_handler(CommandHandler handler);

// The set-up hook: loads the knowledge base and registers the chat-control state.
Status setup_app(AppHandle& app);

} // namespace kestrune
