/*
 * Drives the screenshot tool with images pushed into a fake desktop, then decodes the written PNG
 * with libpng and compares it with the source. The tool takes the next pushed capture, makes the
 * cache folder if needed, and returns the path of a file named by the current second. A capture
 * must be pushed before the call that uses it; without one the fake reports no screen. The failure
 * cases break one stage at a time and check the error text or what is left on disk.
 */
#include "tools/screenshot_tools.hpp"

#include "core/fs.hpp"
#include "support/test_app.hpp"

#include "core/json_value.hpp"
#include <chrono>
#include <gtest/gtest.h>
#include <png.h>

namespace kestrune {
namespace {

    // A small image whose every sample differs, so a swapped channel or row shows.
    RgbaImage pattern(std::uint32_t width, std::uint32_t height)
    {
        // Sample i is (i * 7 + 3) mod 256, so the first pixel is 3, 10, 17, 24. As 7 is odd,
        // values repeat only after 256 samples, and the 60 samples of a 5 x 3 image all differ.
        RgbaImage image { width, height, {} };
        for (std::uint32_t i = 0; i < width * height * 4; ++i)
            image.pixels.push_back(static_cast<std::uint8_t>(i * 7 + 3));
        return image;
    }

    struct DecodedPng {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint32_t stored_format = 0; // as the file holds it: PNG_FORMAT_RGBA for 8-bit RGBA
        std::vector<std::uint8_t> pixels; // read back as 8-bit RGBA
    };

    // Gives nullopt when the file can't be opened or isn't a complete PNG. libpng's simplified
    // reader works in two steps: the first reads the header, the second the pixels.
    std::optional<DecodedPng> decode(const std::filesystem::path& path)
    {
        png_image image {};
        // libpng rejects the structure unless the version is set and the other fields start at
        // zero.
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_file(&image, path.c_str()))
            return std::nullopt;
        // The stored format must be saved here, because the next line overwrites it with the
        // format wanted for reading.
        DecodedPng decoded { image.width, image.height, image.format, {} };
        image.format = PNG_FORMAT_RGBA;
        // The size is worked out from the format, so this has to come after the format is set. The
        // stride of 0 passed below means rows without gaps.
        decoded.pixels.resize(PNG_IMAGE_SIZE(image));
        if (!png_image_finish_read(&image, nullptr, decoded.pixels.data(), 0, nullptr)) {
            png_image_free(&image);
            return std::nullopt;
        }
        return decoded;
    }

    std::int64_t now_seconds()
    {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    TEST(CaptureScreen, WritesAnRgbaPngNamedByTheTimeIntoANewCacheFolder)
    {
        TestApp app;
        const RgbaImage image = pattern(5, 3);
        app.desktop().push_capture(image);
        // Even the parent is missing, so the tool has to create more than one level of folders.
        ASSERT_FALSE(std::filesystem::exists(app.cache_dir().parent_path()));

        // The clock is read on both sides of the call, so the time in the name can be checked
        // without knowing the exact second.
        const std::int64_t before = now_seconds();
        auto captured = capture_screen_tool(app.handle());
        const std::int64_t after = now_seconds();
        ASSERT_TRUE(captured) << captured.error();
        EXPECT_EQ(captured->at("status"), "success");
        EXPECT_EQ(captured->size(), 2u);

        const std::filesystem::path path = captured->at("path").get<std::string>();
        EXPECT_EQ(path.parent_path(), app.cache_dir());
        const std::string name = path.filename().string();
        ASSERT_TRUE(name.starts_with("screenshot_") && name.ends_with(".png")) << name;
        // 15 is the 11 characters of "screenshot_" plus the 4 of ".png"; a name of 25 characters
        // leaves 10 digits.
        const std::int64_t seconds = std::stoll(name.substr(11, name.size() - 15));
        EXPECT_TRUE(seconds >= before && seconds <= after) << name;
        // stoll stops at the first character that isn't a digit, so turning the number back into
        // text also catches stray characters after it.
        EXPECT_EQ(std::to_string(seconds), name.substr(11, name.size() - 15)) << "no leading zeros";

        auto decoded = decode(path);
        ASSERT_TRUE(decoded) << "not a readable PNG: " << path;
        EXPECT_EQ(decoded->width, 5u);
        EXPECT_EQ(decoded->height, 3u);
        EXPECT_EQ(decoded->stored_format, PNG_FORMAT_RGBA);
        EXPECT_EQ(decoded->pixels, image.pixels);
        // Nothing but the screenshot is left in the folder (no temporary file).
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(app.cache_dir()), {}), 1);
    }

    TEST(CaptureScreen, DisplaySizedImageIsWrittenWhole)
    {
        TestApp app;
        // 1920 x 1080 x 4 is 8,294,400 bytes, enough to show a write that stops early.
        app.desktop().push_capture(pattern(1920, 1080));
        auto captured = capture_screen_tool(app.handle());
        ASSERT_TRUE(captured) << captured.error();
        auto decoded = decode(captured->at("path").get<std::string>());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, 1920u);
        EXPECT_EQ(decoded->height, 1080u);
        EXPECT_EQ(decoded->pixels, pattern(1920, 1080).pixels);
    }

    TEST(CaptureScreen, ExistingCacheFolderAndFileAreReused)
    {
        TestApp app;
        // The namespace is spelled out because the path argument would otherwise also bring in the
        // std::filesystem function of the same name.
        ASSERT_TRUE(kestrune::create_directories(app.cache_dir()));
        ASSERT_TRUE(write_file_in_place(app.cache_dir() / "keep.txt", "mine"));
        app.desktop().push_capture(pattern(2, 2));
        app.desktop().push_capture(pattern(3, 1));
        auto first = capture_screen_tool(app.handle());
        auto second = capture_screen_tool(app.handle());
        ASSERT_TRUE(first && second);
        auto decoded = decode(second->at("path").get<std::string>());
        ASSERT_TRUE(decoded);
        // Only the second capture is 3 pixels wide, so this shows that captures are used in the
        // order they were pushed and that the later file holds the later image.
        EXPECT_EQ(decoded->width, 3u);
        // Two captures within one second share the name: the later one replaces the earlier.
        const auto files = std::distance(std::filesystem::directory_iterator(app.cache_dir()), {});
        // keep.txt counts as one file, plus one screenshot if both calls fell in the same second,
        // or two if they didn't.
        EXPECT_EQ(files, first->at("path") == second->at("path") ? 2 : 3);
        EXPECT_EQ(read_file_bytes(app.cache_dir() / "keep.txt").value(), "mine");
    }

    // Each block has its own TestApp, so no folder or pushed capture carries over from one case to
    // the next.
    TEST(CaptureScreen, FailuresLeaveNoFile)
    {
        {
            TestApp app; // the fake's default: a display without monitors
            auto captured = capture_screen_tool(app.handle());
            ASSERT_FALSE(captured);
            EXPECT_EQ(captured.error(), "No screen found");
        }
        {
            TestApp app;
            // An error can be pushed in place of an image, and its text must come back unchanged.
            app.desktop().push_capture(fail("cannot reach the display"));
            EXPECT_EQ(capture_screen_tool(app.handle()).error(), "cannot reach the display");
            // The capture has to come before the folder is made, or a failed capture would leave
            // an empty folder behind.
            EXPECT_FALSE(std::filesystem::exists(app.cache_dir()));
        }
        {
            TestApp app(TestApp::Options { .data_dir = true, .cache_dir = false });
            app.desktop().push_capture(pattern(1, 1));
            EXPECT_EQ(capture_screen_tool(app.handle()).error(), "Failed to get cache dir: unknown path");
        }
        {
            TestApp app;
            // A file where the cache folder's parent should be: the folder cannot be made.
            ASSERT_TRUE(write_file_in_place(app.root() / "cache", "not a folder"));
            app.desktop().push_capture(pattern(1, 1));
            EXPECT_EQ(capture_screen_tool(app.handle()).error(), "Not a directory (os error 20)");
        }
        {
            TestApp app;
            // A short pixel buffer must be refused, not read past its end.
            RgbaImage broken = pattern(4, 4);
            // 4 x 4 pixels of 4 bytes need 64 bytes, and only 10 are left.
            broken.pixels.resize(10);
            app.desktop().push_capture(broken);
            auto captured = capture_screen_tool(app.handle());
            ASSERT_FALSE(captured);
            EXPECT_EQ(captured.error(), "the image holds 10 bytes of pixels where 4 x 4 RGBA needs 64");
            // The folder may or may not have been made by then. The exists check comes first
            // because is_empty throws on a missing path.
            EXPECT_TRUE(!std::filesystem::exists(app.cache_dir()) || std::filesystem::is_empty(app.cache_dir()));
        }
        {
            TestApp app;
            // Zero by zero needs zero bytes, so the pixel count matches and the refusal comes from
            // libpng's own header check.
            app.desktop().push_capture(RgbaImage {});
            auto captured = capture_screen_tool(app.handle());
            ASSERT_FALSE(captured);
            EXPECT_EQ(
                captured.error(), "Invalid IHDR data (Image width is zero in IHDR; Image height is zero in IHDR)");
            // is_empty throws if the folder is missing, so this case also expects that it was
            // already created when encoding failed.
            EXPECT_TRUE(std::filesystem::is_empty(app.cache_dir()));
        }
    }

} // namespace
} // namespace kestrune
