#pragma once

#include "core/result.hpp"
#include "platform/app_handle.hpp"

namespace kestrune {

// The program's start: assembles the application on the desktop shell and runs its event loop. Never returns:
// the process ends with the shell's exit status (0 when the window is closed, 101 on a start-up failure).
[[noreturn]] void run();

// The set-up hook: loads the knowledge base and registers the chat-control state.
Status setup_app(AppHandle& app);

} // namespace kestrune
