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
    context.version = "0.1.3";
    context.version_parts = AppVersion { 0, 1, 3 };
    context.identifier = "com.ostrel.app";
    context.package_name = "ostrel";
    context.authors = { "you" };

    WindowConfig main_window;
    main_window.label = "main";
    main_window.title = "Kestrune";
    main_window.width = 1200;
    main_window.height = 800;
    main_window.start_page = "index.html";
    main_window.resizable = true;
    main_window.zoom_hotkeys = false;
    main_window.drag_drop_to_page = false;
    context.windows.push_back(main_window);

    context.window_icon_rgba.assign(WINDOW_ICON_RGBA.begin(), WINDOW_ICON_RGBA.end());
    context.frontend = frontend;

    // No content-security policy is set; the script digest is carried for one.
    context.content_security_policy.reset();
    // The page of window "main" may call the application's commands, and of the shell's own only these.
    context.allowed_framework_commands = { "plugin:event|listen", "plugin:event|unlisten", "plugin:opener|open_url" };
    context.opener_url_scope = { "mailto:*", "tel:*", "http://*", "https://*" };
#ifdef KESTRUNE_DEVTOOLS
    context.developer_tools = true;
#endif

    context.build.dev_url = "http://localhost:1420";
    context.build.frontend_dist = "../dist";
    context.bundle.icons
        = { "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico" };
    context.bundle.license_file = "../docs/LICENSE_ja.rtf";
    return context;
}

AppContext build_app_context()
{
    return build_app_context(embedded_frontend());
}

} // namespace kestrune
