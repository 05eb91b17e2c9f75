#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

enum class MessageIcon { Info, Warning, Error, Question };
enum class MessageButtons { Ok, YesNo };

// The texts the clipboard and screen services fail with; the tools hand them on unchanged, so every
// implementation must use exactly these.
inline constexpr std::string_view CLIPBOARD_EMPTY_ERROR
    = "The clipboard contents were not available in the requested format or the clipboard is empty.";
inline constexpr std::string_view CLIPBOARD_CONVERSION_ERROR = "The image or the text that was about the be "
                                                               "transferred to/from the clipboard could not be "
                                                               "converted to the appropriate format.";
inline constexpr std::string_view CLIPBOARD_HELD_ERROR
    = "The native clipboard is not accessible due to being held by another party.";
inline constexpr std::string_view CLIPBOARD_WRITE_ERROR
    = "Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard";
inline constexpr std::string_view NO_SCREEN_FOUND_ERROR = "No screen found";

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

    // Text of the CLIPBOARD selection. Fails with CLIPBOARD_EMPTY_ERROR when it holds no text, with
    // CLIPBOARD_HELD_ERROR when it cannot be reached.
    virtual Result<std::string> read_clipboard() = 0;
    // Fails with CLIPBOARD_WRITE_ERROR when the text cannot be placed, with CLIPBOARD_HELD_ERROR when the
    // clipboard cannot be reached.
    virtual Status write_clipboard(const std::string& text) = 0;

    // A modal message box without an owner window. Both texts are shown as plain text: never interpreted as
    // markup or as a format string. Returns true for OK or Yes, false for No or a closed box.
    virtual Result<bool> message_box(
        const std::string& title, const std::string& text, MessageIcon icon, MessageButtons buttons)
        = 0;

    // The first monitor the display enumerates, whole, at its physical pixel size, as an RGBA image. Fails with
    // NO_SCREEN_FOUND_ERROR when the display has no monitor.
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
