#pragma once

#include "core/result.hpp"
#include "platform/app_handle.hpp"

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace kestrune {

// The titles used when the model gives none (or gives one that is not a text).
inline constexpr std::string_view DEFAULT_MESSAGE_TITLE = "Notice";
inline constexpr std::string_view DEFAULT_CONFIRMATION_TITLE = "Confirmation";

// The definitions of show_message and ask_confirmation, in that order.
nlohmann::json dialog_tool_definitions();

// Shows an information box with an OK button and waits until it is closed: {"status": "shown"}, however it
// was closed (a box that cannot be shown counts as closed). Each text ends at its first NUL.
Result<nlohmann::json> show_message_tool(const AppHandle& app, const std::string& title, const std::string& message);

// Asks a Yes/No question in a warning box and waits for the answer: {"confirmed": true} only for Yes;
// No, a closed box or a box that cannot be shown give false. Each text ends at its first NUL.
Result<nlohmann::json> ask_confirmation_tool(
    const AppHandle& app, const std::string& title, const std::string& message);

} // namespace kestrune
