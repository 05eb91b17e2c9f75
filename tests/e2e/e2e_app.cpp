// The app as end-to-end tests run it when they need the back end to act on its own: the real start-up, shell
// and dispatcher, plus a few commands only this test build answers. Never shipped.
//
//   "e2e:emit"  {"events": [{"event": name, "payload": any JSON}, ...], "times"?: count (1 when absent)}
//       emits the events, in order, `times` times over, from a worker thread through the application handle (as
//       the agent and the indexing run do), then answers null.
//   "e2e:hang"  {}
//       never answers: a command still running when the window is closed.
//   "e2e:drop"  {}
//       lets go of its reply unanswered, on a worker thread: a command body that forgot to answer.
//   "e2e:pick_folder"  {"title": text}
//   "e2e:save_file"  {"title": text, "name": text}
//       call the desktop services from a worker thread, as commands do, and answer the chosen path (null when
//       the dialog was cancelled) or the error text.
//   "e2e:tool"  {"name": one of the desktop tools below, "args": the tool's arguments}
//       runs read_clipboard, write_clipboard, show_message, ask_confirmation or capture_screen from a worker
//       thread, as the agent does, and answers the tool's result or rejects with its error text.
//   "e2e:message_box"  {"title": text}
//       describes the open message box with that title as the user sees it: {"text": its text as displayed,
//       "icon": the icon's name, "buttons": [{"label", "x", "y"}, ...] left to right, with the centre of each
//       button in screen coordinates}; null when there is none.
#include "app/dispatcher.hpp"
#include "app/run.hpp"
#include "core/utf8.hpp"
#include "platform/gtk/main_thread.hpp"
#include "platform/task_runner.hpp"
#include "tools/dialog_tools.hpp"
#include "tools/screenshot_tools.hpp"
#include "tools/system_tools.hpp"

#include <algorithm>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace {

void answer_path(
    const std::shared_ptr<kestrune::CommandReply>& reply, const kestrune::Result<std::optional<std::string>>& chosen)
{
    if (!chosen)
        reply->reject(chosen.error());
    else
        reply->resolve(chosen->has_value() ? nlohmann::json(kestrune::utf8_lossy(**chosen)).dump() : "null");
}

kestrune::Result<nlohmann::json> run_desktop_tool(
    const kestrune::AppHandle& app, const std::string& name, const nlohmann::json& args)
{
    const auto text = [&](const char* key) { return args.value(key, std::string()); };
    if (name == "read_clipboard")
        return kestrune::read_clipboard_tool(app);
    if (name == "write_clipboard")
        return kestrune::write_clipboard_tool(app, text("text"));
    if (name == "show_message")
        return kestrune::show_message_tool(app, text("title"), text("message"));
    if (name == "ask_confirmation")
        return kestrune::ask_confirmation_tool(app, text("title"), text("message"));
    if (name == "capture_screen")
        return kestrune::capture_screen_tool(app);
    return kestrune::fail("no such desktop tool: " + name);
}

void collect_widgets(GtkWidget* widget, gpointer found)
{
    static_cast<std::vector<GtkWidget*>*>(found)->push_back(widget);
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), &collect_widgets, found);
}

// Main thread only.
nlohmann::json describe_message_box(const std::string& title)
{
    GList* toplevels = gtk_window_list_toplevels();
    GtkWidget* dialog = nullptr;
    for (GList* item = toplevels; item; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        const char* shown_title = gtk_window_get_title(window);
        if (GTK_IS_MESSAGE_DIALOG(window) && gtk_widget_get_mapped(GTK_WIDGET(window)) && shown_title
            && title == shown_title)
            dialog = GTK_WIDGET(window);
    }
    g_list_free(toplevels);
    if (!dialog)
        return nullptr;

    std::vector<GtkWidget*> widgets;
    gtk_container_forall(GTK_CONTAINER(dialog), &collect_widgets, &widgets);
    nlohmann::json description = { { "text", nullptr }, { "icon", nullptr }, { "buttons", nlohmann::json::array() } };
    gint origin_x = 0;
    gint origin_y = 0;
    gdk_window_get_origin(gtk_widget_get_window(dialog), &origin_x, &origin_y);
    std::vector<std::pair<int, nlohmann::json>> buttons;
    for (GtkWidget* widget : widgets) {
        if (!gtk_widget_get_mapped(widget))
            continue;
        if (GTK_IS_BUTTON(widget)) {
            std::string label
                = gtk_button_get_label(GTK_BUTTON(widget)) ? gtk_button_get_label(GTK_BUTTON(widget)) : "";
            std::erase(label, '_'); // the mnemonic mark is not shown
            GtkAllocation size {};
            gtk_widget_get_allocation(widget, &size);
            gint x = 0;
            gint y = 0;
            gtk_widget_translate_coordinates(widget, dialog, size.width / 2, size.height / 2, &x, &y);
            buttons.emplace_back(
                x, nlohmann::json { { "label", label }, { "x", origin_x + x }, { "y", origin_y + y } });
        } else if (GTK_IS_IMAGE(widget) && description["icon"].is_null()) {
            const gchar* icon = nullptr;
            gtk_image_get_icon_name(GTK_IMAGE(widget), &icon, nullptr);
            if (icon)
                description["icon"] = icon;
        } else if (GTK_IS_LABEL(widget) && description["text"].is_null()
            && gtk_widget_get_ancestor(widget, GTK_TYPE_BUTTON) == nullptr) {
            // The label's text without any markup: what the user reads.
            description["text"] = gtk_label_get_text(GTK_LABEL(widget));
        }
    }
    std::ranges::sort(buttons, {}, &std::pair<int, nlohmann::json>::first);
    for (auto& button : buttons)
        description["buttons"].push_back(std::move(button.second));
    return description;
}

bool e2e_commands(const kestrune::AppHandle& app, kestrune::CommandCall& call)
{
    if (call.name == "e2e:emit") {
        auto events = call.args.value("events", nlohmann::json::array());
        const auto times = call.args.value("times", std::uint64_t { 1 });
        kestrune::spawn_task([app, events, times, reply = call.reply] {
            for (std::uint64_t round = 0; round < times; ++round)
                for (const auto& e : events)
                    app.emit(e.value("event", ""), e.value("payload", nlohmann::json()).dump());
            reply->resolve("null");
        });
        return true;
    }
    if (call.name == "e2e:hang") {
        kestrune::spawn_task([reply = call.reply] {
            for (;;)
                std::this_thread::sleep_for(std::chrono::hours(1));
        });
        return true;
    }
    if (call.name == "e2e:drop") {
        kestrune::spawn_task([reply = std::move(call.reply)]() mutable { reply.reset(); });
        return true;
    }
    if (call.name == "e2e:pick_folder") {
        kestrune::spawn_task([app, title = call.args.value("title", ""), reply = call.reply] {
            answer_path(reply, app.desktop().pick_folder(title));
        });
        return true;
    }
    if (call.name == "e2e:save_file") {
        kestrune::spawn_task([app, title = call.args.value("title", ""), name = call.args.value("name", ""),
                                 reply = call.reply] { answer_path(reply, app.desktop().save_file(title, name)); });
        return true;
    }
    if (call.name == "e2e:tool") {
        kestrune::spawn_task([app, name = call.args.value("name", ""),
                                 args = call.args.value("args", nlohmann::json::object()), reply = call.reply] {
            auto result = run_desktop_tool(app, name, args);
            if (result)
                reply->resolve(result->dump());
            else
                reply->reject(result.error());
        });
        return true;
    }
    if (call.name == "e2e:message_box") {
        kestrune::spawn_task([title = call.args.value("title", ""), reply = call.reply] {
            const auto description = kestrune::gtk::wait_on_main<nlohmann::json>(
                [&title](std::function<void(nlohmann::json)> done) { done(describe_message_box(title)); });
            reply->resolve(description.dump());
        });
        return true;
    }
    return kestrune::invoke_dispatcher(app, call);
}

} // namespace

int main()
{
    kestrune::run_with_command_handler(&e2e_commands);
}
