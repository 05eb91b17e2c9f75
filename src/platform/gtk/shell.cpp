/*
 * Starts the GTK application, opens its one window with one web view, and runs the main loop until
 * something quits it. run_shell fills a heap-allocated ShellState, and nearly every GTK and WebKit
 * callback that needs state gets it back through its user-data pointer. The order matters: the
 * bridge, outbox and app handle exist before the web view is made, and the view's signal handlers
 * are connected before the first page loads. The set-up hook then runs from the loop, and the
 * bridge starts serving once it has succeeded. Closing the window or a failing hook quits the
 * loop, and run_shell returns the stored exit status.
 */
#include "platform/shell.hpp"

#include "platform/gtk/desktop_gtk.hpp"
#include "platform/gtk/link_hook.hpp"
#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/shell_state.hpp"
#include "platform/languages.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace kestrune {

namespace gtk {

    namespace {

        void report_failure(const std::string& text)
        {
            std::fprintf(stderr, "error while running the application: %s\n", text.c_str());
        }

        // The value must be exactly "1": "true", "01" or an empty value leaves automation off, as
        // does an unset variable.
        bool automation_requested()
        {
            const char* value = g_getenv("KESTRUNE_AUTOMATION");
            return value && std::strcmp(value, "1") == 0;
        }

        // Pages that take their origin from the page that made them; everything else must be the app's own.
        bool is_inheriting_uri(const char* uri)
        {
            // The whole address is compared, so "about:blank#top" does not match, and a null
            // address counts as not inheriting.
            return uri && (std::strcmp(uri, "about:blank") == 0 || std::strcmp(uri, "about:srcdoc") == 0);
        }

        // Navigation never leaves the application's origin, in the main frame or in a frame, and no page opens
        // a new window: so every page that can reach the bridge is the application's own.
        gboolean on_decide_policy(
            WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
        {
            // TRUE tells WebKit that the decision has been made here; FALSE hands it on to
            // WebKit's default handling.
            switch (type) {
            case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
                WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                if (is_app_uri(uri) || is_inheriting_uri(uri))
                    webkit_policy_decision_use(decision);
                else
                    webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            // With the opener plugin on, the link hook cancels the web, mail and telephone clicks
            // it takes over, so those don't arrive here as new-window requests.
            case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
                webkit_policy_decision_ignore(decision);
                return TRUE;
            case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
                // Nothing is downloaded: what the view cannot show is dropped.
                if (!webkit_response_policy_decision_is_mime_type_supported(
                        WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
                    webkit_policy_decision_ignore(decision);
                    return TRUE;
                }
                // A type the view can show is left to WebKit's default, which goes on with the
                // load.
                return FALSE;
            }
            return FALSE;
        }

        // A null return means that no view is made for the request. This backs up the new-window
        // case of on_decide_policy and the setting that stops scripts from opening windows.
        GtkWidget* on_create_window(WebKitWebView*, WebKitNavigationAction*, gpointer)
        {
            return nullptr;
        }

        void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
        {
            // A load passes through several events; commit is the point where the new document
            // takes the old one's place. Acting earlier would cut off a page that is still
            // showing, for example when the navigation is then refused.
            if (event != WEBKIT_LOAD_COMMITTED)
                return;
            auto& shell = *static_cast<ShellState*>(data);
            const char* uri = webkit_web_view_get_uri(view);
            // WebKit may report no address, and building a std::string from a null pointer is
            // undefined, so null becomes empty text.
            shell.committed_uri = uri ? uri : "";
            // The addresses are not compared, so a reload of the same page also counts as a
            // replacement and drops the state tied to the old document.
            shell.bridge->page_replaced();
            forget_page_events(shell);
        }

        // The page's zoom stays at 100 %: zoom keys and gestures have no effect.
        void on_zoom_changed(WebKitWebView* view, GParamSpec*, gpointer)
        {
            // Setting the level fires this notification again. The comparison ends that second
            // round, since the level is then 1.0.
            if (webkit_web_view_get_zoom_level(view) != 1.0)
                webkit_web_view_set_zoom_level(view, 1.0);
        }

        // Files dragged in from other applications are taken by the shell: the page never sees the drag, so
        // it can neither read the files nor navigate to them.
        bool is_outside_file_drag(GdkDragContext* context)
        {
            // GTK knows the source widget only for drags begun inside this application, so the
            // page's own drag and drop passes through untouched.
            if (gtk_drag_get_source_widget(context))
                return false;
            // Equal names share one atom, so comparing the atoms in the loop below is enough and
            // no text has to be compared.
            GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
            for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
                if (GDK_POINTER_TO_ATOM(target->data) == uri_list)
                    return true;
            }
            return false;
        }

        gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer)
        {
            if (!is_outside_file_drag(context))
                return FALSE;
            // An action of 0 tells the source that a drop here is refused. Returning TRUE then
            // ends the emission before the web view's built-in handler, which runs after connected
            // ones.
            gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
            return TRUE;
        }

        gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer)
        {
            if (!is_outside_file_drag(context))
                return FALSE;
            // Success and delete are both FALSE: the source learns that nothing was taken and must
            // not remove its files, as it might after a move. The drag still has to be finished,
            // or the source would be left waiting.
            gtk_drag_finish(context, FALSE, FALSE, time);
            return TRUE;
        }

        // This signal has no return value to stop it with, so the emission is stopped by name. The
        // view was never shown the motion and so should not be told of a leave either.
        void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer)
        {
            if (is_outside_file_drag(context))
                g_signal_stop_emission_by_name(widget, "drag-leave");
        }

        // Runs when the page calls window.close(). Destroying the window leads to
        // on_window_destroy, which quits the loop, so this takes the same path as a close by the
        // user.
        void on_view_close(WebKitWebView*, gpointer data)
        {
            auto& shell = *static_cast<ShellState*>(data);
            if (shell.window)
                gtk_widget_destroy(shell.window);
        }

        // Writes a line to stderr and changes no state: the window stays open and the loop goes
        // on. The second wording covers both remaining reasons, the memory limit and a stop
        // through the API.
        void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer)
        {
            std::fprintf(stderr, "the web view's page process ended (%s)\n",
                reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ran out of memory or was stopped");
        }

        void on_window_destroy(GtkWidget*, gpointer data)
        {
            auto& shell = *static_cast<ShellState*>(data);
            // Both pointers are cleared because the widgets are going away while ShellState lives
            // on. Later readers, such as the window getter given to the desktop services, then see
            // null instead of a dead widget.
            shell.window = nullptr;
            shell.view = nullptr;
            gtk_main_quit();
        }

        // WebDriver gets the application's one view; the app never opens a second one.
        WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data)
        {
            auto& shell = *static_cast<ShellState*>(data);
            // The flag is never reset, so a second request gets null, as does one that comes after
            // the window is destroyed.
            if (shell.view_handed_to_automation || !shell.view)
                return nullptr;
            shell.view_handed_to_automation = true;
            return shell.view;
        }

        void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data)
        {
            auto& shell = *static_cast<ShellState*>(data);
            WebKitApplicationInfo* info = webkit_application_info_new();
            webkit_application_info_set_name(info, shell.options.context.product_name.c_str());
            const auto& v = shell.options.context.version_parts;
            webkit_application_info_set_version(
                info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor), static_cast<guint64>(v.patch));
            webkit_automation_session_set_application_info(session, info);
            // The session keeps its own reference to the info, so the one from
            // webkit_application_info_new is given up here.
            webkit_application_info_unref(info);
            g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), &shell);
        }

        // Idle callback that runs once, as both ways out return G_SOURCE_REMOVE. Exceptions are
        // turned into a failed Status here because they must not travel through GLib's C frames.
        gboolean run_setup_hook(gpointer data)
        {
            auto& shell = *static_cast<ShellState*>(data);
            Status status;
            try {
                // An empty hook counts as success, so serving starts at once.
                status = shell.options.setup ? shell.options.setup(*shell.app) : Status {};
            } catch (const std::exception& e) {
                status = fail(e.what());
            } catch (...) {
                status = fail("unknown error");
            }
            if (!status) {
                report_failure("the set-up hook failed: " + status.error());
                // The status is stored before the loop is told to quit, since run_shell returns it
                // after gtk_main ends. start_serving is not reached on this path.
                shell.exit_status = START_UP_FAILURE_STATUS;
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            }
            shell.bridge->start_serving(*shell.app);
            return G_SOURCE_REMOVE;
        }

        WebKitWebContext* make_web_context(ShellState& shell, const AppFolders& folders)
        {
            WebKitWebsiteDataManager* data_manager = nullptr;
            if (folders.data_dir) {
                // The web view keeps its storage in the app's data folder, so the page's local storage survives
                // a restart and nothing is written to folders named after the executable.
                const auto base = *folders.data_dir / "webview";
                // The temporary path for the cache folder lives until the end of this full
                // expression, long enough for the property strings to be copied.
                data_manager = webkit_website_data_manager_new(
                    "base-data-directory", base.c_str(), "base-cache-directory", (base / "cache").c_str(), nullptr);
            } else {
                data_manager = webkit_website_data_manager_new_ephemeral();
            }
            WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
            // The context holds its own reference to the data manager from here on.
            g_object_unref(data_manager);

            // One page served from memory: no need for the memory caches of a browser.
            webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
            register_asset_scheme(context, shell);

            // navigator.languages and Accept-Language follow the user's locale.
            std::vector<std::string> names;
            // GLib lists locale names by preference, with fallbacks: for de_DE.UTF-8 that includes
            // "de_DE" and "de", and it ends with "C". preferred_languages makes the list for
            // WebKit from them.
            for (const gchar* const* name = g_get_language_names(); name && *name; ++name)
                names.emplace_back(*name);
            const auto languages = preferred_languages(names);
            // Holds bare pointers into the strings of `languages`, which must stay alive and
            // unchanged until the call below. The closing null marks the end of the array for
            // WebKit.
            std::vector<const gchar*> list;
            for (const auto& tag : languages)
                list.push_back(tag.c_str());
            list.push_back(nullptr);
            webkit_web_context_set_preferred_languages(context, list.data());

            if (shell.automation) {
                webkit_web_context_set_automation_allowed(context, TRUE);
                g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &shell);
            }
            return context;
        }

        WebKitWebView* make_web_view(ShellState& shell, WebKitWebContext* context)
        {
            WebKitUserContentManager* content = webkit_user_content_manager_new();
            register_bridge(shell, content);
            if (shell.options.opener_plugin) {
                // Injection at document start puts the hook's listener in place before the page's
                // scripts run. The two null lists set no address filter; the script checks the
                // origin itself.
                WebKitUserScript* hook = webkit_user_script_new(LINK_HOOK_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
                webkit_user_content_manager_add_script(content, hook);
                webkit_user_script_unref(hook);
            }

            const bool devtools = shell.options.context.developer_tools;
            WebKitSettings* settings = webkit_settings_new();
            webkit_settings_set_enable_developer_extras(settings, devtools);
            webkit_settings_set_enable_write_console_messages_to_stdout(settings, devtools);
            webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

            // The context, content manager and automation flag can be set only during
            // construction, hence one g_object_new call with all the properties. The new view has
            // a floating reference, which the window takes over in open_main_window.
            auto* view = WEBKIT_WEB_VIEW(
                g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
                    settings, "is-controlled-by-automation", shell.automation ? TRUE : FALSE, nullptr));
            // The view keeps references to its settings and content manager, so the local ones are
            // released.
            g_object_unref(settings);
            g_object_unref(content);

            g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
            g_signal_connect(view, "create", G_CALLBACK(on_create_window), &shell);
            g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &shell);
            g_signal_connect(view, "notify::zoom-level", G_CALLBACK(on_zoom_changed), &shell);
            g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), &shell);
            g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), &shell);
            g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), &shell);
            g_signal_connect(view, "close", G_CALLBACK(on_view_close), &shell);
            g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &shell);
            return view;
        }

        void set_window_icon(GtkWindow* window, const std::vector<std::uint8_t>& rgba)
        {
            constexpr int size = AppContext::WINDOW_ICON_SIZE;
            // Four bytes per pixel: a side of 32, say, would need 32 * 32 * 4 = 4096 bytes. Data
            // of another length, an empty vector included, sets no icon.
            if (rgba.size() != static_cast<std::size_t>(size) * size * 4)
                return;
            // g_bytes_new copies the pixels, so the icon does not depend on `rgba` afterwards. The
            // pixbuf and the window hold their own references, which allows both releases below.
            GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
            GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4);
            gtk_window_set_icon(window, icon);
            g_object_unref(icon);
            g_bytes_unref(bytes);
        }

        // Opens the first configured window and ignores further entries. With no entry it fails
        // before any widget is made.
        Status open_main_window(ShellState& shell, WebKitWebContext* context)
        {
            const auto& windows = shell.options.context.windows;
            if (windows.empty())
                return fail("the application context has no window");
            const WindowConfig& config = windows.front();

            shell.view = make_web_view(shell, context);
            shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            GtkWindow* window = GTK_WINDOW(shell.window);
            gtk_window_set_title(window, config.title.c_str());
            gtk_window_set_default_size(window, config.width, config.height);
            gtk_window_set_resizable(window, config.resizable ? TRUE : FALSE);
            set_window_icon(window, shell.options.context.window_icon_rgba);
            gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell.view));
            g_signal_connect(shell.window, "destroy", G_CALLBACK(on_window_destroy), &shell);

            // "index.html" becomes the bare origin plus "/", while "settings.html" becomes the
            // origin plus "/settings.html". The match is exact, so "help/index.html" keeps its
            // full path.
            const std::string start = std::string(APP_ORIGIN) + "/"
                + (config.start_page == "index.html" ? std::string() : config.start_page);
            webkit_web_view_load_uri(shell.view, start.c_str());
            gtk_widget_show_all(shell.window);
            gtk_widget_grab_focus(GTK_WIDGET(shell.view));
            return {};
        }

    } // namespace

} // namespace gtk

// Blocks for the life of the application and returns its exit status. Start-up errors are reported
// to stderr and return START_UP_FAILURE_STATUS without entering the loop.
int run_shell(ShellOptions options)
{
    using namespace gtk;
    // Comes first because on_main_thread compares against this id. Without it, wait_on_main called
    // on this thread would post its task and then block the very loop that should run it.
    mark_main_thread();

    // Never destroyed: the process ends inside or right after the event loop, and worker threads may still
    // hold the handle.
    auto* shell = new ShellState;
    shell->options = std::move(options);
    shell->automation = automation_requested();

    // An inspector port is a way into the page and the bridge: only debug builds and WebDriver sessions open one.
    if (!shell->options.context.developer_tools && !shell->automation) {
        // Removed from the environment before make_web_context creates the WebKit context, so
        // WebKit finds no inspector address.
        g_unsetenv("WEBKIT_INSPECTOR_SERVER");
        g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }

    g_set_prgname("kestrune");
    g_set_application_name(shell->options.context.product_name.c_str());
    // Unlike gtk_init, this returns FALSE when no display can be opened, so the failure can be
    // reported here with its own exit status.
    if (!gtk_init_check(nullptr, nullptr)) {
        report_failure("cannot open the display");
        return START_UP_FAILURE_STATUS;
    }

    const AppFolders folders = AppFolders::from_environment();
    // The window is looked up at each call: it does not exist yet at this point, and the getter
    // gives null again once it has been destroyed.
    auto desktop = std::make_shared<GtkDesktopServices>(
        [shell]() -> GtkWindow* { return shell->window ? GTK_WINDOW(shell->window) : nullptr; });
    PageBridge::Config bridge_config;
    bridge_config.window_label
        = shell->options.context.windows.empty() ? std::string("main") : shell->options.context.windows.front().label;
    bridge_config.allowed_framework_commands = shell->options.context.allowed_framework_commands;
    bridge_config.opener = shell->options.opener_plugin;
    // Must exist before the view loads a page, because on_load_changed uses the bridge without
    // checking it.
    shell->bridge = std::make_unique<PageBridge>(std::move(bridge_config), shell->options.handler);
    shell->outbox = PageOutbox(shell->options.context.state_events);
    // Filled before the idle callback is queued, as run_setup_hook dereferences the app handle for
    // both the hook and start_serving.
    shell->app.emplace(folders, shell->options.registry, make_event_sink(*shell), desktop);

    WebKitWebContext* context = make_web_context(*shell, folders);
    if (auto opened = open_main_window(*shell, context); !opened) {
        report_failure(opened.error());
        return START_UP_FAILURE_STATUS;
    }

    // The set-up hook runs once the loop has started and the window exists; page messages that arrive before it
    // returns wait in the bridge.
    g_idle_add_full(G_PRIORITY_DEFAULT, &run_setup_hook, shell, nullptr);
    // Returns after gtk_main_quit, called by on_window_destroy or by a failed set-up hook.
    gtk_main();
    return shell->exit_status;
}

} // namespace kestrune
