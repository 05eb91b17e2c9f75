// The clipboard, message-box and screen-capture services of the GTK shell, still to be written.
#include "platform/gtk/desktop_gtk.hpp"

namespace kestrune::gtk {

namespace {
    constexpr const char* NOT_YET = "not available yet";
}

void read_clipboard_text(std::function<void(Result<std::string>)> done)
{
    done(fail(NOT_YET));
}

void write_clipboard_text(const std::string&, std::function<void(Status)> done)
{
    done(fail(NOT_YET));
}

void show_message_box(GtkWindow*, const std::string&, const std::string&, MessageIcon, MessageButtons,
    std::function<void(Result<bool>)> done)
{
    done(fail(NOT_YET));
}

void capture_first_monitor(std::function<void(Result<RgbaImage>)> done)
{
    done(fail(NOT_YET));
}

} // namespace kestrune::gtk
