/*
 * Checks how lookup_asset turns a request path into a file of an embedded page build and gives
 * back its decompressed content. A Fixture compresses one short text per key with Brotli and
 * offers the result as an EmbeddedFrontend, which the tests pass to lookup_asset together with a
 * path. They compare the served key, content type and bytes, or the error text when nothing can be
 * served.
 */
#include "platform/app_context.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kestrune {
namespace {

    std::vector<std::uint8_t> compress(const std::string& plain)
    {
        std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 64);
        // The encoder reads size as the room in the buffer and writes back the length it used, so
        // the vector is cut to that length afterwards; leftover bytes would count as data after
        // the stream.
        std::size_t size = out.size();
        EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
            plain.size(), reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data()));
        out.resize(size);
        return out;
    }

    // A small page build: each file's content names the file, so the answer shows which one was served.
    struct Fixture {
        // The three vectors run in parallel: keys[i], streams[i] and assets[i] describe the same
        // file.
        std::vector<std::string> keys;
        std::vector<std::vector<std::uint8_t>> streams;
        std::vector<EmbeddedAsset> assets;

        explicit Fixture(std::vector<std::string> files)
            : keys(std::move(files))
        {
            for (const auto& key : keys)
                streams.push_back(compress("content of " + key));
            // Starts only when all streams exist, so the vector no longer grows and moves its
            // elements while assets are made from them.
            for (std::size_t i = 0; i < keys.size(); ++i)
                assets.push_back(EmbeddedAsset { keys[i], streams[i] });
        }
        // Built anew on each call from the current assets, so a changed entry shows in the next
        // lookup.
        EmbeddedFrontend frontend() const { return EmbeddedFrontend { assets, {} }; }
    };

    const Fixture& page()
    {
        static const Fixture fixture({ "/about.html", "/assets/index-SC1jk8wN.css", "/assets/index-BYTiAtp-.js",
            "/docs/index.html", "/index.html", "/kestrune.svg" });
        return fixture;
    }

    TEST(AssetLookup, RequestPathsFindTheirFileWithTheFallbacksInOrder)
    {
        struct Case {
            std::string path;
            std::string served_key;
            std::string content_type;
        };
        // For "/docs" neither "/docs" nor "/docs.html" is a key, so "/docs/index.html" is served.
        // A path without a leading slash finds the same file as with one. The content type follows
        // the served file: "/assets/missing.png" ends at the start page and is text/html.
        const std::vector<Case> cases = {
            { "", "/index.html", "text/html" }, { "/", "/index.html", "text/html" },
            { "index.html", "/index.html", "text/html" },
            { "/assets/index-SC1jk8wN.css", "/assets/index-SC1jk8wN.css", "text/css" },
            { "/assets/index-BYTiAtp-.js", "/assets/index-BYTiAtp-.js", "text/javascript" },
            { "assets/index-BYTiAtp-.js", "/assets/index-BYTiAtp-.js", "text/javascript" },
            { "/kestrune.svg", "/kestrune.svg", "image/svg+xml" },
            { "/about", "/about.html", "text/html" }, // key + ".html"
            { "/docs", "/docs/index.html", "text/html" }, // key + "/index.html"
            { "/docs/", "/index.html", "text/html" }, // no slash is stripped: "/docs//index.html" is no key
            { "/settings/profile", "/index.html", "text/html" }, // the start page last
            { "/assets/missing.png", "/index.html", "text/html" },
            { "/ASSETS/index-SC1jk8wN.css", "/index.html", "text/html" }, // keys match exactly
        };
        for (const auto& c : cases) {
            SCOPED_TRACE("path \"" + c.path + "\"");
            auto served = lookup_asset(page().frontend(), c.path);
            ASSERT_TRUE(served) << served.error();
            EXPECT_EQ(served->key, c.served_key);
            EXPECT_EQ(served->content_type, c.content_type);
            EXPECT_EQ(served->bytes, "content of " + c.served_key);
        }
    }

    TEST(AssetLookup, WithoutAStartPageAMissingFileIsAnError)
    {
        const Fixture no_start_page({ "/assets/app.js" });
        // "/assets/app" does not find "/assets/app.js", since ".js" is no ending the lookup adds.
        // The error quotes the path as requested, so "" adds nothing after the colon.
        for (const std::string path : { "/", "", "/missing", "/assets/app" }) {
            auto served = lookup_asset(no_start_page.frontend(), path);
            ASSERT_FALSE(served);
            EXPECT_EQ(served.error(), "asset not found: " + path);
        }
        EXPECT_EQ(lookup_asset(no_start_page.frontend(), "/assets/app.js")->bytes, "content of /assets/app.js");
    }

    TEST(AssetLookup, ACorruptStreamIsAnErrorNotACrash)
    {
        // The start page here is intact, yet a corrupt "/assets/app.js" must give an error and not
        // fall back to it.
        Fixture broken({ "/index.html", "/assets/app.js" });
        // Truncated, garbage, empty, and a valid stream followed by trailing bytes.
        const std::vector<std::vector<std::uint8_t>> corrupt = {
            std::vector<std::uint8_t>(broken.streams[1].begin(), broken.streams[1].end() - 3),
            { 0xff, 0xff, 0xff, 0xff, 0x00, 0x12 },
            {},
            [&] {
                // Works on a copy, so the fixture's own stream stays whole. The stream ends
                // properly before the extra byte, so reaching its end is not enough: leftover
                // input counts as corrupt too.
                auto s = broken.streams[1];
                s.push_back(0x42);
                return s;
            }(),
        };
        for (const auto& stream : corrupt) {
            broken.assets[1].brotli = stream;
            auto served = lookup_asset(broken.frontend(), "/assets/app.js");
            ASSERT_FALSE(served);
            EXPECT_TRUE(served.error().starts_with("corrupt embedded asset: ")) << served.error();
        }
    }

    TEST(AssetLookup, LargeFilesDecompressWhole)
    {
        std::string big;
        // The factor spreads the numbers so that lines differ: i = 1 gives 7919, and i = 13 gives
        // 102947 % 100003 = 2944. A line has at least 7 bytes, so i stays below 90000 and the
        // product fits an int.
        for (int i = 0; big.size() < 600000; ++i)
            big += "line " + std::to_string(i * 7919 % 100003) + "\n";
        const auto stream = compress(big);
        const EmbeddedAsset assets[] = { { "/index.html", stream } };
        auto served = lookup_asset(EmbeddedFrontend { assets, {} }, "/");
        ASSERT_TRUE(served);
        EXPECT_EQ(served->bytes, big);
    }

} // namespace
} // namespace kestrune
