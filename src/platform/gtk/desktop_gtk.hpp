#pragma once

#include "platform/desktop_services.hpp"

#include <functional>
#include <gtk/gtk.h>
#include <optional>
#include <string>

namespace kestrune::gtk {

// One function per desktop service. Each runs on the main thread, answers through `done` exactly once (now or
// later, for instance when a dialog is answered) and never blocks the event loop. `parent` is the window the
// dialogs belong to, or null when there is none.

void show_folder_picker(
    GtkWindow* parent, const std::string& title, std::function<void(Result<std::optional<std::string>>)> done);

void show_save_dialog(GtkWindow* parent, const std::string& title, const std::string& file_name,
    std::function<void(Result<std::optional<std::string>>)> done);

void read_clipboard_text(std::function<void(Result<std::string>)> done);

void write_clipboard_text(const std::string& text, std::function<void(Status)> done);

void show_message_box(GtkWindow* parent, const std::string& title, const std::string& text, MessageIcon icon,
    MessageButtons buttons, std::function<void(Result<bool>)> done);

void capture_first_monitor(std::function<void(Result<RgbaImage>)> done);

// Hands a URL to the default application for its scheme; any thread. The caller checks the scope.
Status launch_default_for_uri(const std::string& url);

// The desktop services of the GTK shell: each call is carried to the main thread and the caller waits there
// for the answer.
class GtkDesktopServices final : public DesktopServices {
public:
    // `parent` gives the window dialogs belong to (called on the main thread).
    explicit GtkDesktopServices(std::function<GtkWindow*()> parent);

    Result<std::optional<std::string>> pick_folder(const std::string& title) override;
    Result<std::optional<std::string>> save_file(const std::string& title, const std::string& file_name) override;
    Result<std::string> read_clipboard() override;
    Status write_clipboard(const std::string& text) override;
    Result<bool> message_box(
        const std::string& title, const std::string& text, MessageIcon icon, MessageButtons buttons) override;
    Result<RgbaImage> capture_screen() override;
    Status open_url(const std::string& url) override;

private:
    std::function<GtkWindow*()> m_parent;
};

} // namespace kestrune::gtk
