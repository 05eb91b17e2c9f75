// The start-up benchmark's anchor: the least a desktop shell must do to show the application's page. One GTK
// window holding one web view, which loads the page's files embedded in this program from memory through the
// application's own scheme, decompressing each file when the view asks for it, with the same response headers
// and window size as the application. There is no back end: no bridge, no commands, no knowledge base, no
// settings. What the application does beyond this before its first frame, and the memory it holds beyond this,
// is what the benchmark shows.

#include "platform/app_context.hpp"

#include <brotli/decode.h>
#include <cstring>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <span>
#include <string>
#include <string_view>
#include <webkit2/webkit2.h>

namespace kestrune {
// The page's files, generated at build time and compiled into this program as into the application.
extern const std::span<const EmbeddedAsset> FRONTEND_ASSETS;
} // namespace kestrune

namespace {

constexpr const char* SCHEME = "kestrune";
constexpr const char* CONTENT_SECURITY_POLICY
    = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
      "font-src 'self' data:; connect-src 'self'; media-src 'none'; object-src 'none'; base-uri 'none'; "
      "form-action 'none'; frame-ancestors 'none'";

const kestrune::EmbeddedAsset* find(std::string_view key)
{
    for (const auto& asset : kestrune::FRONTEND_ASSETS) {
        if (asset.key == key)
            return &asset;
    }
    return nullptr;
}

const char* content_type(std::string_view key)
{
    if (key.ends_with(".html"))
        return "text/html";
    if (key.ends_with(".js"))
        return "text/javascript";
    if (key.ends_with(".css"))
        return "text/css";
    if (key.ends_with(".svg"))
        return "image/svg+xml";
    if (key.ends_with(".png"))
        return "image/png";
    if (key.ends_with(".woff2"))
        return "font/woff2";
    return "application/octet-stream";
}

bool decompress(std::span<const std::uint8_t> in, std::string& out)
{
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    std::size_t available_in = in.size();
    const std::uint8_t* next_in = in.data();
    std::uint8_t buffer[65536];
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    return result == BROTLI_DECODER_RESULT_SUCCESS;
}

void on_request(WebKitURISchemeRequest* request, gpointer)
{
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string key = path && *path && std::strcmp(path, "/") != 0 ? path : "/index.html";
    const kestrune::EmbeddedAsset* asset = find(key);
    if (!asset)
        asset = find(key = "/index.html");
    auto* bytes_owner = new std::string;
    if (!asset || !decompress(asset->brotli, *bytes_owner)) {
        delete bytes_owner;
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GBytes* bytes = g_bytes_new_with_free_func(
        bytes_owner->data(), bytes_owner->size(), [](gpointer owner) { delete static_cast<std::string*>(owner); },
        bytes_owner);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response
        = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, content_type(key));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", content_type(key));
    soup_message_headers_replace(headers, "Content-Security-Policy", CONTENT_SECURITY_POLICY);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

} // namespace

int main()
{
    if (!gtk_init_check(nullptr, nullptr))
        return 1;
    // The page keeps its storage on disk, as in the application.
    gchar* base = g_build_filename(g_get_user_data_dir(), "kestrune-startup-shell", "webview", nullptr);
    gchar* cache = g_build_filename(base, "cache", nullptr);
    WebKitWebsiteDataManager* data_manager
        = webkit_website_data_manager_new("base-data-directory", base, "base-cache-directory", cache, nullptr);
    g_free(cache);
    g_free(base);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, SCHEME, &on_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);

    GtkWidget* view = webkit_web_view_new_with_context(context);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Kestrune");
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "kestrune://localhost/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
