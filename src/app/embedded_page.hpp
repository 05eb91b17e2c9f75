#pragma once

#include "platform/app_context.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace kestrune {

// Generated at build time from the page's build output (see cmake/frontend.cmake).

// The page's files: key = path in the build folder with a leading "/", value = one raw Brotli stream. Sorted by key.
extern const std::span<const EmbeddedAsset> FRONTEND_ASSETS;

// The SHA-256 digest of the page's script as a content-security-policy hash source: "'sha256-<Base64>'".
extern const std::span<const std::string_view> CSP_SCRIPT_HASHES;

// The window icon: 32 x 32 pixels, 8-bit RGBA, rows top to bottom.
extern const std::span<const std::uint8_t> WINDOW_ICON_RGBA;

} // namespace kestrune
