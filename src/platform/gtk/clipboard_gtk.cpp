// Clipboard text through the CLIPBOARD selection (the one Ctrl+C and Ctrl+V use), on the main thread.
#include "core/utf8.hpp"
#include "platform/gtk/desktop_gtk.hpp"

#include <climits>

namespace kestrune::gtk {

namespace {

    using TextAnswer = std::function<void(Result<std::string>)>;

    struct ClipboardRead {
        TextAnswer done;
    };

    void finish_read(ClipboardRead* read, Result<std::string> answer)
    {
        auto done = std::move(read->done);
        delete read;
        done(std::move(answer));
    }

    Result<std::string> nothing_to_read()
    {
        return fail(std::string(CLIPBOARD_EMPTY_ERROR));
    }

    // UTF8_STRING comes back as the owner's bytes, so an empty text reads as "" and text that is not UTF-8
    // reaches the tool, which reports it as not convertible.
    void on_utf8_received(GtkClipboard*, GtkSelectionData* data, gpointer user)
    {
        auto* read = static_cast<ClipboardRead*>(user);
        const gint length = data ? gtk_selection_data_get_length(data) : -1;
        if (length < 0) {
            finish_read(read, nothing_to_read());
            return;
        }
        const guchar* bytes = gtk_selection_data_get_data(data);
        finish_read(read, std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
    }

    // Owners that only offer the older text formats: GTK converts them to UTF-8.
    void on_text_received(GtkClipboard*, const gchar* text, gpointer user)
    {
        auto* read = static_cast<ClipboardRead*>(user);
        finish_read(read, text ? Result<std::string>(std::string(text)) : nothing_to_read());
    }

    void on_targets_received(GtkClipboard* clipboard, GdkAtom* targets, gint count, gpointer user)
    {
        auto* read = static_cast<ClipboardRead*>(user);
        const GdkAtom utf8 = gdk_atom_intern_static_string("UTF8_STRING");
        for (gint i = 0; targets && i < count; ++i) {
            if (targets[i] == utf8) {
                gtk_clipboard_request_contents(clipboard, utf8, &on_utf8_received, read);
                return;
            }
        }
        if (targets && count > 0 && gtk_targets_include_text(targets, count)) {
            gtk_clipboard_request_text(clipboard, &on_text_received, read);
            return;
        }
        // Empty, or only other kinds of data (an image, files).
        finish_read(read, nothing_to_read());
    }

    void provide_text(GtkClipboard*, GtkSelectionData* data, guint, gpointer owner)
    {
        const auto* text = static_cast<const std::string*>(owner);
        gtk_selection_data_set_text(data, text->c_str(), static_cast<gint>(text->size()));
    }

    void forget_text(GtkClipboard*, gpointer owner)
    {
        delete static_cast<std::string*>(owner);
    }

} // namespace

void read_clipboard_text(std::function<void(Result<std::string>)> done)
{
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) {
        done(fail(std::string(CLIPBOARD_HELD_ERROR)));
        return;
    }
    // Asking for the offered formats first tells an empty text apart from no text at all.
    gtk_clipboard_request_targets(clipboard, &on_targets_received, new ClipboardRead { std::move(done) });
}

void write_clipboard_text(const std::string& text, std::function<void(Status)> done)
{
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) {
        done(fail(std::string(CLIPBOARD_HELD_ERROR)));
        return;
    }
    // The text is placed as a NUL-terminated text, so a reader sees it up to its first NUL; whatever follows
    // is not offered to other programs either.
    std::string placed = text.substr(0, text.find('\0'));
    if (!is_valid_utf8(placed) || placed.size() > static_cast<std::size_t>(INT_MAX)) {
        done(fail(std::string(CLIPBOARD_WRITE_ERROR)));
        return;
    }

    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);

    auto* owned = new std::string(std::move(placed));
    const gboolean taken = gtk_clipboard_set_with_data(
        clipboard, targets, static_cast<guint>(count), &provide_text, &forget_text, owned);
    gtk_target_table_free(targets, count);
    if (!taken) {
        delete owned; // GTK keeps the data only when it took the selection
        done(fail(std::string(CLIPBOARD_WRITE_ERROR)));
        return;
    }
    // A clipboard manager, when one runs, keeps the text after the program ends.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    done({});
}

} // namespace kestrune::gtk
