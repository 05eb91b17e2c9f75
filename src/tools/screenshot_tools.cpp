/*
 * Turns a screen capture into a PNG file in the application's cache folder and reports the path.
 * capture_screen_tool takes the image from the desktop service, makes sure the folder exists,
 * passes the pixels to encode_png_rgba and writes the bytes it gets back. encode_png_rgba checks
 * the buffer size and builds the row pointers, then encode_rows drives libpng. The libpng
 * callbacks share one PngSink, which collects either the encoded bytes or the error text.
 */
#include "tools/screenshot_tools.hpp"

#include "core/fs.hpp"

#include "core/json_value.hpp"
#include <chrono>
#include <cstdint>
#include <png.h>
#include <sys/stat.h>
#include <vector>

namespace kestrune {

namespace {

    // Lives on the stack of encode_png_rgba, outside the frame that longjmp leaves, so its strings
    // stay valid and are destroyed normally after a failed encode.
    struct PngSink {
        std::string bytes;
        std::string error;
        std::string warning; // every warning so far, "; " between them
    };

    // libpng requires that its error handler does not return. The string temporaries end with
    // their statements, before the jump, because longjmp runs no destructors.
    [[noreturn]] void on_png_error(png_structp png, png_const_charp message)
    {
        auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
        sink->error = message ? message : "PNG encoding failed";
        // libpng gives the precise causes of a rejected header as warnings just before the error.
        if (!sink->warning.empty())
            sink->error += " (" + sink->warning + ")";
        png_longjmp(png, 1);
    }

    void on_png_warning(png_structp png, png_const_charp message)
    {
        if (!message)
            return;
        auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
        sink->warning += (sink->warning.empty() ? "" : "; ") + std::string(message);
    }

    // The append may throw, and an exception must not travel through libpng's C frames. It is
    // noted in a flag, and png_error is called only after the catch block has ended, so the
    // longjmp does not leave an active handler.
    void on_png_write(png_structp png, png_bytep data, std::size_t length)
    {
        auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
        bool stored = true;
        try {
            sink->bytes.append(reinterpret_cast<const char*>(data), length);
        } catch (...) {
            stored = false;
        }
        if (!stored)
            png_error(png, "out of memory while encoding the PNG");
    }

    // Nothing to flush, as on_png_write has already put the bytes in memory.
    void on_png_flush(png_structp) { }

    // Kept free of objects with destructors: libpng leaves it by longjmp on an error.
    bool encode_rows(std::uint32_t width, std::uint32_t height, png_bytep* rows, PngSink* sink)
    {
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, on_png_error, on_png_warning);
        if (!png) {
            sink->error = "failed to create the PNG encoder";
            return false;
        }
        png_infop info = png_create_info_struct(png);
        if (!info) {
            png_destroy_write_struct(&png, nullptr);
            sink->error = "failed to create the PNG encoder";
            return false;
        }
        // setjmp returns 0 on the direct call and nonzero when on_png_error jumps back here.
        // Neither png nor info changes after this point, so both still hold usable values for the
        // cleanup.
        if (setjmp(png_jmpbuf(png))) {
            png_destroy_write_struct(&png, &info);
            return false;
        }
        png_set_write_fn(png, sink, on_png_write, on_png_flush);
        png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
            PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        png_write_image(png, rows);
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        return true;
    }

} // namespace

nlohmann::json screenshot_tool_definitions()
{
    return nlohmann::json::array({
        { { "name", "capture_screen" }, { "description", "Capture the primary screen and save it to a temporary file" },
            { "input_schema", { { "type", "object" }, { "properties", nlohmann::json::object() } } } },
    });
}

Result<std::string> encode_png_rgba(const RgbaImage& image)
{
    // Checked before libpng reads the rows, so a short buffer cannot be read past its end.
    const std::uint64_t expected = std::uint64_t { image.width } * image.height * 4;
    // A 2 x 3 image needs 2 * 3 * 4 = 24 bytes; a longer buffer is refused as well as a shorter
    // one. An image with a zero side and no pixels passes here, and libpng then rejects its
    // header.
    if (image.pixels.size() != expected)
        return fail("the image holds " + std::to_string(image.pixels.size()) + " bytes of pixels where "
            + std::to_string(image.width) + " x " + std::to_string(image.height) + " RGBA needs "
            + std::to_string(expected));

    // The rows point into the image's own buffer, without a copy. At width 1920 the stride is 7680
    // bytes, so row 2 starts at byte 15360.
    std::vector<png_bytep> rows(image.height);
    const std::size_t stride = std::size_t { image.width } * 4;
    auto* base = const_cast<png_bytep>(image.pixels.data()); // libpng's row type is not const; it only reads
    for (std::size_t y = 0; y < rows.size(); ++y)
        rows[y] = base + y * stride;

    PngSink sink;
    if (!encode_rows(image.width, image.height, rows.data(), &sink))
        return fail(sink.error);
    return std::move(sink.bytes);
}

Result<nlohmann::json> capture_screen_tool(const AppHandle& app)
{
    // Capturing comes first, so a failed capture leaves no new folder behind.
    KESTRUNE_TRY(image, app.desktop().capture_screen());

    auto cache = app.app_cache_dir();
    if (!cache)
        return fail("Failed to get cache dir: " + cache.error());
    struct stat existing { };
    // lstat looks at the entry itself, so a symbolic link at this path counts as present and
    // creation is skipped.
    if (::lstat(cache->c_str(), &existing) != 0) {
        KESTRUNE_TRY_VOID(kestrune::create_directories(*cache));
    }

    const auto seconds
        = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::filesystem::path file = *cache / ("screenshot_" + std::to_string(seconds) + ".png");

    KESTRUNE_TRY(png, encode_png_rgba(image));
    // Written whole under a temporary name first, so the file is never seen half written.
    KESTRUNE_TRY_VOID(write_file_atomic(file, png));
    return nlohmann::json { { "path", path_to_utf8_lossy(file) }, { "status", "success" } };
}

} // namespace kestrune
