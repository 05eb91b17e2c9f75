/*
 * Shows the native file dialogs, launches URLs and implements the desktop services on top of such
 * functions. The dialog functions return without waiting and answer later through a callback; the
 * service methods pass them to wait_on_main, which turns that callback into a return value for the
 * caller. Opening a URL takes no such detour: it is checked against the scope and launched on the
 * calling thread.
 */
#include "platform/gtk/desktop_gtk.hpp"

#include "platform/gtk/main_thread.hpp"

#include <gio/gio.h>

namespace kestrune::gtk {

namespace {

    using PathAnswer = Result<std::optional<std::string>>;

    // State of one open dialog, allocated in show_file_dialog and deleted by the response handler.
    // It owns the reference that gtk_file_chooser_native_new returned, since nothing else keeps a
    // native dialog alive.
    struct FileDialog {
        GtkFileChooserNative* dialog = nullptr;
        std::function<void(PathAnswer)> done;
    };

    // Ends the dialog and delivers the answer. Any response but ACCEPT, and an ACCEPT without a
    // file name, leaves `chosen` empty; that counts as a successful answer meaning "cancelled",
    // not as an error.
    void on_file_dialog_response(GtkNativeDialog* native, gint response, gpointer data)
    {
        auto* state = static_cast<FileDialog*>(data);
        std::optional<std::string> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
            // The path as the file system spells it: bytes, not necessarily UTF-8.
            if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
                chosen = std::string(path);
                g_free(path);
            }
        }
        // The callback is moved out first because the state holding it is deleted before the call.
        // It runs last, when the dialog is already gone, so nothing it does can touch freed state.
        auto done = std::move(state->done);
        gtk_native_dialog_destroy(native);
        g_object_unref(state->dialog);
        delete state;
        done(std::move(chosen));
    }

    // Common part of both dialogs. A null `proposed_name` marks the folder picker; the save dialog
    // passes a name and gets the overwrite question with it. The pointer is read only before this
    // function returns, so the name need not outlive the call.
    void show_file_dialog(GtkWindow* parent, const std::string& title, GtkFileChooserAction action,
        const char* accept_label, const std::string* proposed_name, std::function<void(PathAnswer)> done)
    {
        GtkFileChooserNative* dialog
            = gtk_file_chooser_native_new(title.c_str(), parent, action, accept_label, "_Cancel");
        if (!dialog) {
            done(fail("the file dialog could not be created"));
            return;
        }
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        // Start in the home folder rather than in the list of recent files, which offers no folder to choose.
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
        if (proposed_name) {
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), proposed_name->c_str());
            gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
        }
        // Allocated only once the dialog exists, so the failure path above has nothing to free.
        // The handler is connected before the dialog is shown, so that no response can be missed.
        auto* state = new FileDialog { dialog, std::move(done) };
        g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog_response), state);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }

} // namespace

void show_folder_picker(
    GtkWindow* parent, const std::string& title, std::function<void(Result<std::optional<std::string>>)> done)
{
    show_file_dialog(parent, title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", nullptr, std::move(done));
}

void show_save_dialog(GtkWindow* parent, const std::string& title, const std::string& file_name,
    std::function<void(Result<std::optional<std::string>>)> done)
{
    show_file_dialog(parent, title, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", &file_name, std::move(done));
}

Status launch_default_for_uri(const std::string& url)
{
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
        return {};
    // The message must be copied before g_clear_error frees it.
    std::string text = error ? error->message : "the URL could not be opened";
    g_clear_error(&error);
    return fail(text);
}

GtkDesktopServices::GtkDesktopServices(std::function<GtkWindow*()> parent)
    : m_parent(std::move(parent))
{
}

Result<std::optional<std::string>> GtkDesktopServices::pick_folder(const std::string& title)
{
    // `title` is captured by reference, which relies on this call waiting until the main thread
    // has answered. m_parent() is called inside the lambda so that the window is looked up on the
    // main thread.
    return wait_on_main<PathAnswer>(
        [this, &title](std::function<void(PathAnswer)> done) { show_folder_picker(m_parent(), title, done); });
}

Result<std::optional<std::string>> GtkDesktopServices::save_file(const std::string& title, const std::string& file_name)
{
    return wait_on_main<PathAnswer>([this, &title, &file_name](std::function<void(PathAnswer)> done) {
        show_save_dialog(m_parent(), title, file_name, done);
    });
}

Result<std::string> GtkDesktopServices::read_clipboard()
{
    return wait_on_main<Result<std::string>>(
        [](std::function<void(Result<std::string>)> done) { read_clipboard_text(done); });
}

Status GtkDesktopServices::write_clipboard(const std::string& text)
{
    return wait_on_main<Status>([&text](std::function<void(Status)> done) { write_clipboard_text(text, done); });
}

// Capturing everything by reference again depends on the caller waiting; the arguments live in its
// frame.
Result<bool> GtkDesktopServices::message_box(
    const std::string& title, const std::string& text, MessageIcon icon, MessageButtons buttons)
{
    // A box of its own, owned by no window: the main window stays usable while the question waits.
    return wait_on_main<Result<bool>>(
        [&](std::function<void(Result<bool>)> done) { show_message_box(nullptr, title, text, icon, buttons, done); });
}

Result<RgbaImage> GtkDesktopServices::capture_screen()
{
    return wait_on_main<Result<RgbaImage>>(
        [](std::function<void(Result<RgbaImage>)> done) { capture_first_monitor(done); });
}

Status GtkDesktopServices::open_url(const std::string& url)
{
    if (!url_in_opener_scope(url))
        return fail(opener_scope_error(url));
    return launch_default_for_uri(url);
}

} // namespace kestrune::gtk
