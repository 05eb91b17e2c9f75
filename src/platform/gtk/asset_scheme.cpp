#include "platform/gtk/shell_state.hpp"

#include <cstring>
#include <gio/gio.h>

namespace kestrune::gtk {

namespace {

    // Everything the page loads comes from the application itself. Answers and artifacts are Markdown written by
    // the model, which may be steered by the pages it reads: an image there pointing elsewhere would be fetched
    // the moment the answer shows, carrying whatever the address holds (what a tool read, say) to its host. So
    // images, like scripts, requests and frames, come from the app's own origin (or inline data) only.
    constexpr const char* CONTENT_SECURITY_POLICY
        = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
          "font-src 'self' data:; connect-src 'self'; media-src 'none'; object-src 'none'; base-uri 'none'; "
          "form-action 'none'; frame-ancestors 'none'";

    void on_asset_request(WebKitURISchemeRequest* request, gpointer data)
    {
        auto& shell = *static_cast<ShellState*>(data);
        // Only the application's own host is served; another host is another origin.
        const bool own_origin = is_app_uri(webkit_uri_scheme_request_get_uri(request));
        if (own_origin && serve_bridge_request(shell, request))
            return;
        const char* raw_path = webkit_uri_scheme_request_get_path(request);
        std::string path = raw_path ? raw_path : "";
        if (!own_origin) {
            fail_scheme_request(request, G_IO_ERROR_NOT_FOUND, ("asset not found: " + path).c_str());
            return;
        }
        std::string key = path;
        if (gchar* decoded = g_uri_unescape_string(path.c_str(), nullptr)) {
            key = decoded;
            g_free(decoded);
        }
        auto asset = lookup_asset(shell.options.context.frontend, key);
        if (!asset) {
            fail_scheme_request(request, G_IO_ERROR_NOT_FOUND, asset.error().c_str());
            return;
        }
        finish_scheme_request(request, std::move(asset->bytes), asset->content_type.c_str(),
            { { "Content-Security-Policy", CONTENT_SECURITY_POLICY } });
    }

} // namespace

void finish_scheme_request(WebKitURISchemeRequest* request, std::string body, const char* content_type,
    std::initializer_list<std::pair<const char*, const char*>> headers)
{
    auto* owner = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owner->data(), owner->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, owner);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response
        = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, content_type);
    SoupMessageHeaders* response_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(response_headers, "Content-Type", content_type);
    for (const auto& [name, value] : headers)
        soup_message_headers_replace(response_headers, name, value);
    webkit_uri_scheme_response_set_http_headers(response, response_headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void fail_scheme_request(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text)
{
    GError* error = g_error_new_literal(G_IO_ERROR, code, text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

bool is_app_uri(const char* uri)
{
    if (!uri)
        return false;
    const std::size_t length = std::strlen(APP_ORIGIN);
    return std::strncmp(uri, APP_ORIGIN, length) == 0 && (uri[length] == '\0' || uri[length] == '/');
}

void register_asset_scheme(WebKitWebContext* context, ShellState& shell)
{
    webkit_web_context_register_uri_scheme(context, APP_SCHEME, &on_asset_request, &shell, nullptr);
    // A secure origin, like the loopback origins a browser trusts: the page may use what browsers keep for
    // secure contexts (crypto.randomUUID for new conversations).
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, APP_SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, APP_SCHEME);
}

} // namespace kestrune::gtk
