/*
 * Describes the application by values fixed in code: build_app_context fills a fresh AppContext on
 * each call and takes its frontend from embedded_frontend, whose object is made once and lives
 * until the program ends.
 */
#include "ui/app_context.hpp"

namespace kestrune {

const EmbeddedFrontend& embedded_frontend()
{
    static const EmbeddedFrontend frontend {};
    return frontend;
}

AppContext build_app_context()
{
    AppContext context;
    context.product_name = "Kestrune";
    context.version = "0.1.3";
    context.identifier = "com.ostrel.app";
    context.package_name = "ostrel";
    WindowConfig main_window;
    main_window.label = "main";
    main_window.title = "Kestrune";
    main_window.width = 1200;
    main_window.height = 800;
    context.windows.push_back(main_window);
    context.frontend = embedded_frontend();
    context.allowed_framework_commands = { "plugin:event|listen", "plugin:event|unlisten", "plugin:opener|open_url" };
    context.opener_url_scope = { "mailto:*", "tel:*", "http://*", "https://*" };
#ifdef KESTRUNE_DEVTOOLS
    // Builds without KESTRUNE_DEVTOOLS keep the field's default.
    context.developer_tools = true;
#endif
    return context;
}

} // namespace kestrune
