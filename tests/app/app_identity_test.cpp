/*
 * Checks the web page built into the program and the window icon, both taken from a context that
 * each test builds for itself. The frontend tests call lookup_asset with "/" or a stored key and
 * compare the bytes it returns with the script hash or with the paths the start page names. The
 * hash test initialises libsodium before it computes a digest.
 */
#include "app/app_identity.hpp"
#include "app/embedded_page.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <regex>
#include <sodium.h>

namespace kestrune {
namespace {

    std::string sha256_base64(const std::string& bytes)
    {
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        // The length macro counts the terminating NUL: 32 digest bytes become 44 characters, so
        // the buffer has 45 and the returned string ends at the NUL.
        char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
        sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
        return text;
    }

    // The files the start page refers to ("/assets/index-….js", "/kestrune.svg", ...), in order.
    std::vector<std::string> referenced_paths(const std::string& html)
    {
        std::vector<std::string> paths;
        // The raw string needs its own delimiter because the pattern itself contains )". Only
        // values beginning with a slash match, and group 1 leaves out the quotes.
        const std::regex reference(R"re((?:src|href)="(/[^"]+)")re");
        for (std::sregex_iterator it(html.begin(), html.end(), reference), end; it != end; ++it)
            paths.push_back((*it)[1]);
        return paths;
    }

    TEST(EmbeddedFrontend, TheScriptDigestMatchesTheServedScript)
    {
        // sodium_init gives 0 the first time, 1 when already initialised and -1 on failure, so a
        // repeated call passes.
        ASSERT_GE(sodium_init(), 0);
        const auto frontend = build_app_context().frontend;
        ASSERT_EQ(frontend.script_hashes.size(), 1U);
        const std::string_view hash = frontend.script_hashes[0];
        // 53 characters are 8 for the opening quote and sha256-, 44 for the base64 digest and 1
        // for the closing quote. 32 bytes need one = of padding, hence the ending tested next.
        ASSERT_EQ(hash.size(), 53U);
        ASSERT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("='")) << hash;

        std::vector<std::string> scripts;
        for (const auto& asset : frontend.assets)
            if (asset.key.ends_with(".js"))
                scripts.emplace_back(asset.key);
        ASSERT_EQ(scripts.size(), 1U);
        auto script = lookup_asset(frontend, scripts[0]);
        ASSERT_TRUE(script) << script.error();
        EXPECT_EQ(script->content_type, "text/javascript");
        EXPECT_EQ(hash.substr(8, 44), sha256_base64(script->bytes));
    }

    TEST(EmbeddedFrontend, TheStartPageAndEveryFileItNamesAreServed)
    {
        const auto frontend = build_app_context().frontend;
        ASSERT_TRUE(std::is_sorted(frontend.assets.begin(), frontend.assets.end(),
            [](const EmbeddedAsset& a, const EmbeddedAsset& b) { return a.key < b.key; }));

        auto start = lookup_asset(frontend, "/");
        ASSERT_TRUE(start) << start.error();
        EXPECT_EQ(start->key, "/index.html");
        EXPECT_EQ(start->content_type, "text/html");
        EXPECT_NE(start->bytes.find(R"(<div id="root"></div>)"), std::string::npos);
        EXPECT_NE(start->bytes.find(R"(<script type="module" crossorigin src="/assets/)"), std::string::npos);

        const auto paths = referenced_paths(start->bytes);
        ASSERT_EQ(paths.size(), 3U) << start->bytes; // the icon, the script, the style sheet
        for (const auto& path : paths) {
            SCOPED_TRACE(path);
            auto file = lookup_asset(frontend, path);
            ASSERT_TRUE(file) << file.error();
            EXPECT_EQ(file->key, path); // the file itself, not the start page as a fallback
            EXPECT_FALSE(file->bytes.empty());
        }
        // Every stored stream decompresses.
        for (const auto& asset : frontend.assets)
            EXPECT_TRUE(lookup_asset(frontend, asset.key)) << asset.key;
    }

    TEST(AppContextWindow, TheWindowIconIs32By32RgbaWithVisiblePixels)
    {
        const auto context = build_app_context();
        ASSERT_EQ(context.window_icon_rgba.size(), 32U * 32U * 4U);
        std::size_t opaque = 0;
        // Index 3 is the alpha byte of the first pixel and the step of 4 goes to the next one, so
        // 1024 values are looked at and more than 512 must be fully opaque.
        for (std::size_t i = 3; i < context.window_icon_rgba.size(); i += 4)
            opaque += context.window_icon_rgba[i] == 255 ? 1U : 0U;
        EXPECT_GT(opaque, 32U * 32U / 2);
    }

} // namespace
} // namespace kestrune
