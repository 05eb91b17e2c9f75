#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

enum class MessageIcon { Info, Warning, Error, Question };
enum class MessageButtons { Ok, YesNo };

// An 8-bit RGBA image, rows top to bottom, no padding between rows.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// The desktop services the back end needs from the windowing system. The GTK shell implements them on the
// main thread; every method may be called from any thread and blocks its caller until the answer is there.
// Tests use fakes.
class DesktopServices {
public:
    virtual ~DesktopServices() = default;

    // Native folder picker; nullopt when the user cancels. The path comes back as bytes (it may not be UTF-8).
    virtual Result<std::optional<std::string>> pick_folder(const std::string& title) = 0;

    // Native save dialog proposing a file name, without a file-type filter; nullopt when the user cancels.
    virtual Result<std::optional<std::string>> save_file(const std::string& title, const std::string& file_name) = 0;

    // Text of the CLIPBOARD selection.
    virtual Result<std::string> read_clipboard() = 0;
    virtual Status write_clipboard(const std::string& text) = 0;

    // A modal message box. Returns true for OK or Yes, false for No or a closed box.
    virtual Result<bool> message_box(
        const std::string& title, const std::string& text, MessageIcon icon, MessageButtons buttons)
        = 0;

    // The first monitor as an RGBA image.
    virtual Result<RgbaImage> capture_screen() = 0;

    // Hands a URL to the system's default opener. URLs outside the opener's scope (url_in_opener_scope) are
    // refused with opener_scope_error(url), whoever asks.
    virtual Status open_url(const std::string& url) = 0;
};

// The opener's URL scope: "mailto:*", "tel:*", "http://*", "https://*" (scheme compared without case, as URL
// schemes are).
bool url_in_opener_scope(const std::string& url);

// The error text for a URL outside the opener's scope.
std::string opener_scope_error(const std::string& url);

} // namespace kestrune
