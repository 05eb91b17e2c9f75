/*
 * Serves front-end files embedded in the program: a request path goes in, decompressed bytes with
 * a content type come out. lookup_asset turns the path into a rooted key, tries several spellings
 * of it against the table and decompresses the first hit. Paths that match nothing end at the
 * index page, so "asset not found" means that page is absent too.
 */
#include "platform/app_context.hpp"

#include <algorithm>
#include <brotli/decode.h>
#include <memory>

namespace kestrune {

namespace {

    const EmbeddedAsset* find_asset(const EmbeddedFrontend& frontend, std::string_view key)
    {
        // lower_bound yields the first key not less than the wanted one, which may be a different
        // key, hence the equality test after it.
        auto it = std::lower_bound(frontend.assets.begin(), frontend.assets.end(), key,
            [](const EmbeddedAsset& asset, std::string_view k) { return asset.key < k; });
        if (it != frontend.assets.end() && it->key == key)
            return &*it;
        // The table is generated sorted; fall back to a scan so an unsorted table still works.
        auto linear = std::find_if(frontend.assets.begin(), frontend.assets.end(),
            [&](const EmbeddedAsset& asset) { return asset.key == key; });
        return linear != frontend.assets.end() ? &*linear : nullptr;
    }

} // namespace

std::string content_type_for(std::string_view key)
{
    // Suffixes are compared with case: "/a.png" is image/png, while "/a.PNG" falls through to
    // application/octet-stream.
    auto ends_with = [&](std::string_view suffix) { return key.ends_with(suffix); };
    if (ends_with(".html"))
        return "text/html";
    if (ends_with(".js") || ends_with(".mjs"))
        return "text/javascript";
    if (ends_with(".css"))
        return "text/css";
    if (ends_with(".svg"))
        return "image/svg+xml";
    if (ends_with(".png"))
        return "image/png";
    if (ends_with(".json"))
        return "application/json";
    if (ends_with(".woff2"))
        return "font/woff2";
    return "application/octet-stream";
}

Result<std::string> brotli_decompress(std::span<const std::uint8_t> compressed)
{
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state)
        return fail("failed to create the Brotli decoder");
    std::string out;
    // These two live outside the loop because the decoder advances them; each round resumes where
    // the last one stopped reading.
    std::size_t available_in = compressed.size();
    const std::uint8_t* next_in = compressed.data();
    std::uint8_t buffer[65536];
    for (;;) {
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        const BrotliDecoderResult result
            = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // Append before looking at the result: the round that reports success can also carry the
        // last output. With 65536 bytes of buffer and 65000 left free, 536 are taken.
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            if (available_in != 0)
                return fail("corrupt embedded asset: data after the end of the Brotli stream");
            return out;
        }
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
            continue;
        // The whole input was offered from the first round, so a request for more means the stream
        // was cut short.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
            return fail("corrupt embedded asset: truncated Brotli stream");
        return fail(
            std::string("corrupt embedded asset: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
}

Result<ServedAsset> lookup_asset(const EmbeddedFrontend& frontend, std::string_view path)
{
    std::string key(path);
    // All leading slashes collapse into one: "//app.js" and "app.js" both become "/app.js", and an
    // empty path becomes "/index.html".
    while (key.starts_with("/"))
        key.erase(0, 1);
    key = "/" + key;
    if (key == "/")
        key = "/index.html";

    // Order matters, as the first hit wins: "/chat" tries "/chat", "/chat.html",
    // "/chat/index.html", then "/index.html".
    const std::string candidates[] = { key, key + ".html", key + "/index.html", "/index.html" };
    for (const auto& candidate : candidates) {
        if (const EmbeddedAsset* asset = find_asset(frontend, candidate)) {
            KESTRUNE_TRY(bytes, brotli_decompress(asset->brotli));
            // The type follows the candidate that matched, not the requested path, so "/chat"
            // answered by "/chat.html" is text/html.
            return ServedAsset { candidate, content_type_for(candidate), std::move(bytes) };
        }
    }
    return fail("asset not found: " + std::string(path));
}

} // namespace kestrune
