#pragma once

#include "core/result.hpp"
#include "platform/app_handle.hpp"
#include "platform/desktop_services.hpp"

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kestrune {

// The definition of capture_screen.
nlohmann::json screenshot_tool_definitions();

// Captures the first monitor and saves it as 8-bit RGBA PNG "screenshot_<seconds since 1970>.png" in the
// application's cache folder, created when missing: {"path": the file's full path, "status": "success"}.
// Fails with the capture's error text, "Failed to get cache dir: " and the handle's error text, the system's
// error text when the folder cannot be created or the file written, or the PNG encoder's error text.
Result<nlohmann::json> capture_screen_tool(const AppHandle& app);

// The image as the bytes of an 8-bit RGBA PNG file, or the encoder's error text.
Result<std::string> encode_png_rgba(const RgbaImage& image);

} // namespace kestrune
