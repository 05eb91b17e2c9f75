#pragma once

#include "platform/command.hpp"

namespace kestrune {

// The one handler of every command call from the page.
bool invoke_dispatcher(const AppHandle& app, CommandCall& call);

} // namespace kestrune
