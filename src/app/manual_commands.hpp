#pragma once

#include "core/result.hpp"
#include "platform/app_handle.hpp"

#include <string>
#include <string_view>

namespace kestrune {

// The title of the save dialog an export opens.
inline constexpr std::string_view EXPORT_DIALOG_TITLE = "Export Artifact";

// The built-in start-up guide as Markdown: the English one for exactly "English" (byte for byte, so case
// matters), the Japanese one for every other text. Never fails.
std::string get_manual_content(const std::string& lang);

// Writes an artifact to a file the user picks in the save dialog. The proposed name is the title with path
// separators removed, a full stop and the extension of the format ("word": docx, "markdown": md, anything
// else: txt). "word" writes a Word document; every other format writes the content's bytes unchanged.
// A cancelled dialog writes nothing and is no failure. Fails with the system's text of a failed write or the
// Word writer's text. Blocks while the dialog is open: call it from a task, never on the main thread.
Status export_artifact(
    const AppHandle& app, const std::string& title, const std::string& content, const std::string& format);

// Hands the URL, unchanged and as one argument, to the system's default opener. Only addresses inside the
// opener's scope (http, https, mailto, tel) are opened; any other is refused with an error text.
Status open_browser(const AppHandle& app, const std::string& url);

} // namespace kestrune
