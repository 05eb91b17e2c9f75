#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// One embedded page file: its path in the page's build folder (with a leading "/") and its bytes as one raw
// Brotli stream.
struct EmbeddedAsset {
    std::string_view key;
    std::span<const std::uint8_t> brotli;
};

// The page files carried inside the executable, and the content-security-policy digest of the page's script
// ("'sha256-...'"). The policy sent with every served file (platform/gtk/asset_scheme.cpp) allows scripts by
// origin ('self'), so it does not name the digest.
struct EmbeddedFrontend {
    std::span<const EmbeddedAsset> assets; // FRONTEND_ASSETS, sorted by key
    std::span<const std::string_view> script_hashes; // CSP_SCRIPT_HASHES
};

// A decompressed page file, ready to be served.
struct ServedAsset {
    std::string key;
    std::string content_type;
    std::string bytes;
};

// Finds the file for a request path: the path with one leading "/" ("" and "/" mean "/index.html"), then the
// path + ".html", then the path + "/index.html", then "/index.html". Fails with "asset not found: " + path,
// or with a decompression error for a corrupt stream.
Result<ServedAsset> lookup_asset(const EmbeddedFrontend& frontend, std::string_view path);

// The content type served for a key's extension.
std::string content_type_for(std::string_view key);

// Decompresses one raw Brotli stream.
Result<std::string> brotli_decompress(std::span<const std::uint8_t> compressed);

struct WindowConfig {
    std::string label = "main";
    std::string title;
    int width = 1200; // logical pixels
    int height = 800;
    std::string start_page = "index.html";
    bool resizable = true;
};

// Semantic version of the application.
struct AppVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
};

// The fixed description of the application that the desktop shell needs before it can open anything.
struct AppContext {
    std::string product_name;
    AppVersion version_parts;
    std::vector<WindowConfig> windows;
    // The window icon: 32 x 32 pixels of 8-bit RGBA (4096 bytes).
    static constexpr int WINDOW_ICON_SIZE = 32;
    std::vector<std::uint8_t> window_icon_rgba;
    EmbeddedFrontend frontend;
    // Framework commands the page of window "main" may call ("plugin:event|listen", ...).
    std::vector<std::string> allowed_framework_commands;
    // Events that each report a whole state, so that only the newest matters: one still waiting for the page is
    // replaced by a newer one, and none is dropped when the page's queue is full (PageOutbox).
    std::vector<std::string> state_events;
    // Whether the web inspector may be opened (debug builds only).
    bool developer_tools = false;
};

} // namespace kestrune
