#pragma once

#include "platform/command.hpp"

#include <string_view>
#include <vector>

namespace kestrune {

// The one handler of every command call from the page.
bool invoke_dispatcher(const AppHandle& app, CommandCall& call);

// The names of the commands invoke_dispatcher serves, in ascending byte order. The page keeps the same names in
// frontend/src/commands.ts; a test compares the two lists.
std::vector<std::string_view> dispatcher_command_names();

} // namespace kestrune
