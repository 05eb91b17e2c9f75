#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <optional>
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
// ("'sha256-...'"), carried for a policy that this configuration does not set.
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
    bool zoom_hotkeys = false;
    bool drag_drop_to_page = false;
};

// Semantic version of the application.
struct AppVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
};

// Settings read only by the packaging tools, carried with the rest of the description.
struct BundleConfig {
    std::vector<std::string> icons;
    std::string license_file;
};

// Settings read only by development builds.
struct BuildConfig {
    std::string dev_url;
    std::string frontend_dist;
};

// The fixed description of the application that the desktop shell needs before it can open anything.
struct AppContext {
    std::string product_name;
    std::string version;
    AppVersion version_parts;
    std::string identifier;
    std::string package_name;
    std::vector<std::string> authors;
    std::vector<WindowConfig> windows;
    // The window icon: 32 x 32 pixels of 8-bit RGBA (4096 bytes).
    static constexpr int WINDOW_ICON_SIZE = 32;
    std::vector<std::uint8_t> window_icon_rgba;
    EmbeddedFrontend frontend;
    // Content-security policy added to served pages; none is set.
    std::optional<std::string> content_security_policy;
    // Framework commands the page of window "main" may call ("plugin:event|listen", ...).
    std::vector<std::string> allowed_framework_commands;
    // URL patterns the opener accepts ("mailto:*", "tel:*", "http://*", "https://*").
    std::vector<std::string> opener_url_scope;
    // Whether the web inspector may be opened (debug builds only).
    bool developer_tools = false;
    BuildConfig build;
    BundleConfig bundle;
};

} // namespace kestrune
