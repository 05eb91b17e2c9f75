// Build-time generator: turns the page's build output into C++ data for the executable.
//
//   embed_frontend <dist folder> <32x32 icon PNG> <output .cpp>
//
// Every file below the folder becomes one entry of FRONTEND_ASSETS (key: its path with a leading "/", value: one
// raw Brotli stream), sorted by key. Every script (".js") adds its SHA-256 digest, written as a content-security-
// policy hash source, to CSP_SCRIPT_HASHES. The icon becomes WINDOW_ICON_RGBA (32 x 32 pixels, 8-bit RGBA).
// The output file is rewritten only when its text changes, so an unchanged page recompiles nothing.
#include <algorithm>
#include <brotli/encode.h>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <png.h>
#include <sodium.h>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& text)
{
    std::fprintf(stderr, "embed_frontend: %s\n", text.c_str());
    std::exit(1);
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        die("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::uint8_t> brotli(const std::string& plain, bool text)
{
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 1024);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
            plain.size(), reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data()))
        die("Brotli compression failed");
    out.resize(size);
    return out;
}

std::string csp_hash(const std::string& plain)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
    char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(base64) + "'";
}

std::vector<std::uint8_t> read_icon_rgba(const fs::path& path)
{
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    const std::string bytes = read_file(path);
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        die("cannot read the icon " + path.string() + ": " + image.message);
    if (image.width != 32 || image.height != 32)
        die("the window icon must be 32 x 32 pixels");
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
        die("cannot decode the icon " + path.string() + ": " + image.message);
    return pixels;
}

void write_bytes(std::ostringstream& out, const std::string& name, const std::vector<std::uint8_t>& bytes)
{
    out << "constexpr std::uint8_t " << name << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 24 == 0)
            out << "\n   ";
        out << ' ' << static_cast<unsigned>(bytes[i]) << ',';
    }
    out << "\n};\n";
}

std::string cpp_string(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        die("usage: embed_frontend <dist folder> <icon.png> <output.cpp>");
    if (sodium_init() < 0)
        die("libsodium could not start");
    const fs::path dist = argv[1];
    const fs::path output = argv[3];

    std::vector<std::pair<std::string, fs::path>> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dist, ec), end; it != end; it.increment(ec)) {
        if (ec)
            break;
        if (it->is_regular_file())
            files.emplace_back("/" + fs::relative(it->path(), dist).generic_string(), it->path());
    }
    if (ec)
        die("cannot list " + dist.string() + ": " + ec.message());
    std::sort(files.begin(), files.end());
    if (std::none_of(files.begin(), files.end(), [](const auto& f) { return f.first == "/index.html"; }))
        die("the page's build output has no index.html: " + dist.string());

    std::ostringstream out;
    out << "// Generated at build time from the page's build output. Do not edit.\n"
        << "#include \"app/embedded_page.hpp\"\n\n"
        << "namespace kestrune {\n\nnamespace {\n\n";
    std::vector<std::string> hashes;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string plain = read_file(files[i].second);
        const std::string& key = files[i].first;
        const bool text = !key.ends_with(".png") && !key.ends_with(".woff2") && !key.ends_with(".ico");
        write_bytes(out, "ASSET_" + std::to_string(i), brotli(plain, text));
        if (key.ends_with(".js"))
            hashes.push_back(csp_hash(plain));
    }
    write_bytes(out, "ICON", read_icon_rgba(argv[2]));
    out << "\nconstexpr EmbeddedAsset ASSETS[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i)
        out << "    { " << cpp_string(files[i].first) << ", ASSET_" << i << " },\n";
    out << "};\n\nconstexpr std::string_view HASHES[] = {\n";
    for (const auto& hash : hashes)
        out << "    " << cpp_string(hash) << ",\n";
    if (hashes.empty())
        die("the page's build output has no script");
    out << "};\n\n} // namespace\n\n"
        << "const std::span<const EmbeddedAsset> FRONTEND_ASSETS = ASSETS;\n"
        << "const std::span<const std::string_view> CSP_SCRIPT_HASHES = HASHES;\n"
        << "const std::span<const std::uint8_t> WINDOW_ICON_RGBA = ICON;\n\n"
        << "} // namespace kestrune\n";

    const std::string text = out.str();
    if (fs::exists(output) && read_file(output) == text)
        return 0;
    fs::create_directories(output.parent_path());
    const fs::path temporary = output.string() + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << text;
        if (!file.flush())
            die("cannot write " + temporary.string());
    }
    fs::rename(temporary, output);
    return 0;
}
