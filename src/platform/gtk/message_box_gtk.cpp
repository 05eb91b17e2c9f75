// Message boxes: a GtkMessageDialog of its own, belonging to no window, answered through its buttons.
#include "core/utf8.hpp"
#include "platform/gtk/desktop_gtk.hpp"

namespace kestrune::gtk {

namespace {

    struct MessageBox {
        std::function<void(Result<bool>)> done;
        bool accepted = false;
    };

    GtkMessageType message_type(MessageIcon icon)
    {
        switch (icon) {
        case MessageIcon::Info:
            return GTK_MESSAGE_INFO;
        case MessageIcon::Warning:
            return GTK_MESSAGE_WARNING;
        case MessageIcon::Error:
            return GTK_MESSAGE_ERROR;
        case MessageIcon::Question:
            return GTK_MESSAGE_QUESTION;
        }
        return GTK_MESSAGE_OTHER;
    }

    const char* icon_name(MessageIcon icon)
    {
        switch (icon) {
        case MessageIcon::Info:
            return "dialog-information";
        case MessageIcon::Warning:
            return "dialog-warning";
        case MessageIcon::Error:
            return "dialog-error";
        case MessageIcon::Question:
            return "dialog-question";
        }
        return "dialog-information";
    }

    void on_message_response(GtkDialog* dialog, gint response, gpointer data)
    {
        auto* box = static_cast<MessageBox*>(data);
        box->accepted = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
        gtk_widget_destroy(GTK_WIDGET(dialog));
    }

    // The answer leaves when the dialog goes, however it goes, so the waiting caller is never left behind.
    void on_message_destroyed(GtkWidget*, gpointer data)
    {
        auto* box = static_cast<MessageBox*>(data);
        auto done = std::move(box->done);
        const bool accepted = box->accepted;
        delete box;
        done(accepted);
    }

} // namespace

void show_message_box(GtkWindow* parent, const std::string& title, const std::string& text, MessageIcon icon,
    MessageButtons buttons, std::function<void(Result<bool>)> done)
{
    // The text goes in through "%s": it is never read as a format, and message dialogs do not read their
    // text as markup unless told to.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags {}, message_type(icon),
        buttons == MessageButtons::YesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", utf8_lossy(text).c_str());
    if (!dialog) {
        done(fail("the message box could not be created"));
        return;
    }
    gtk_window_set_title(GTK_WINDOW(dialog), utf8_lossy(title).c_str());
    if (!parent)
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);

    // GTK 3 no longer draws the icon of the message type; the image slot is the one way left to show it.
    GtkWidget* image = gtk_image_new_from_icon_name(icon_name(icon), GTK_ICON_SIZE_DIALOG);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), image);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_widget_show(image);

    auto* box = new MessageBox { std::move(done) };
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), box);
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_message_destroyed), box);
    gtk_window_present(GTK_WINDOW(dialog));
}

} // namespace kestrune::gtk
