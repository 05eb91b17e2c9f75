#include "app/app_identity.hpp"

#include "app/embedded_page.hpp"

namespace kestrune {

EmbeddedFrontend embedded_frontend()
{
    return EmbeddedFrontend { FRONTEND_ASSETS, CSP_SCRIPT_HASHES };
}

AppContext build_app_context(EmbeddedFrontend frontend)
{
    AppContext context;
    context.product_name = "Kestrune";
    // From project(VERSION) in the top CMakeLists, the one place the version is written (the build checks the
    // page's package.json against it).
    context.version_parts = AppVersion { KESTRUNE_VERSION_MAJOR, KESTRUNE_VERSION_MINOR, KESTRUNE_VERSION_PATCH };

    WindowConfig main_window;
    main_window.label = "main";
    main_window.title = "Kestrune";
    main_window.width = 1200;
    main_window.height = 800;
    main_window.start_page = "index.html";
    main_window.resizable = true;
    context.windows.push_back(main_window);

    context.window_icon_rgba.assign(WINDOW_ICON_RGBA.begin(), WINDOW_ICON_RGBA.end());
    context.frontend = frontend;

    // The page of window "main" may call the application's commands, and of the shell's own only these.
    context.allowed_framework_commands = { "plugin:event|listen", "plugin:event|unlisten", "plugin:opener|open_url" };
    // The indexing progress: the page shows the newest only.
    context.state_events = { "rag-status" };
#ifdef KESTRUNE_DEVTOOLS
    context.developer_tools = true;
#endif
    return context;
}

AppContext build_app_context()
{
    return build_app_context(embedded_frontend());
}

} // namespace kestrune
