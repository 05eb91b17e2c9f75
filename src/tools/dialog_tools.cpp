/*
 * Describes two message box tools as JSON definitions and runs them on the desktop. A call cuts
 * both texts at their first NUL, shows a box through the app's desktop and turns the outcome into
 * a small JSON object. Both tools share one input schema, so a change to it alters both
 * definitions.
 */
#include "tools/dialog_tools.hpp"

#include "core/json_value.hpp"

namespace kestrune {

namespace {

    // The system's message boxes take NUL-terminated texts: whatever follows a NUL is never shown.
    std::string up_to_nul(const std::string& text)
    {
        // Without a NUL, find gives npos and substr keeps the whole text; a NUL at index 2 keeps
        // two bytes.
        return text.substr(0, text.find('\0'));
    }

    nlohmann::json title_message_schema()
    {
        return { { "type", "object" },
            { "properties", { { "title", { { "type", "string" } } }, { "message", { { "type", "string" } } } } },
            { "required", nlohmann::json::array({ "title", "message" }) } };
    }

} // namespace

nlohmann::json dialog_tool_definitions()
{
    return nlohmann::json::array({
        { { "name", "show_message" }, { "description", "Show an informational message dialog to the user" },
            { "input_schema", title_message_schema() } },
        { { "name", "ask_confirmation" },
            { "description", "Show a confirmation dialog (Yes/No) to the user and return the result" },
            { "input_schema", title_message_schema() } },
    });
}

Result<nlohmann::json> show_message_tool(const AppHandle& app, const std::string& title, const std::string& message)
{
    (void)app.desktop().message_box(up_to_nul(title), up_to_nul(message), MessageIcon::Info, MessageButtons::Ok);
    return nlohmann::json { { "status", "shown" } };
}

Result<nlohmann::json> ask_confirmation_tool(const AppHandle& app, const std::string& title, const std::string& message)
{
    const auto answer
        = app.desktop().message_box(up_to_nul(title), up_to_nul(message), MessageIcon::Warning, MessageButtons::YesNo);
    // has_value() is tested first, so an empty answer gives false without being read.
    return nlohmann::json { { "confirmed", answer.has_value() && *answer } };
}

} // namespace kestrune
