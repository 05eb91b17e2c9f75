/*
 * Supports the fuzz targets with a failing check that aborts, a scratch folder for inputs that
 * must be read from a path, and an environment cut off from the desktop session and proxies. The
 * folder is made on first use, and write_input_file puts its files there.
 */
#include "fuzz_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace kestrune::fuzz {

void check_failed(const char* condition, const char* file, int line, std::string_view detail)
{
    // The detail is a string_view with no promised terminator, so its length is passed as the
    // precision.
    std::fprintf(stderr, "%s:%d: check failed: %s\n%.*s\n", file, line, condition, static_cast<int>(detail.size()),
        detail.data());
    std::abort();
}

namespace {

    std::filesystem::path make_scratch_dir()
    {
        std::error_code ec;
        std::filesystem::path base = "/dev/shm";
        if (!std::filesystem::is_directory(base, ec) || ::access(base.c_str(), W_OK) != 0)
            base = std::filesystem::temp_directory_path();
        const std::string pattern = (base / "kestrune-fuzz-XXXXXX").string();
        // mkdtemp writes the unique name over the X characters, so it needs a writable, terminated
        // copy. Unique names keep parallel fuzzing processes out of each other's inputs.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data()))
            throw std::runtime_error("cannot create a scratch folder");
        return buffer.data();
    }

    void remove_scratch_dir()
    {
        std::error_code ec;
        std::filesystem::remove_all(scratch_dir(), ec);
    }

} // namespace

const std::filesystem::path& scratch_dir()
{
    static const std::filesystem::path dir = [] {
        auto made = make_scratch_dir();
        std::atexit(remove_scratch_dir);
        return made;
    }();
    return dir;
}

std::filesystem::path write_input_file(std::string_view bytes, std::string_view file_name)
{
    const auto path = scratch_dir() / file_name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the test lets a failed final flush show in the stream state too.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write the input file " + path.string());
    return path;
}

void prepare_environment()
{
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("http_proxy");
    ::unsetenv("https_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("all_proxy");
    ::unsetenv("ALL_PROXY");
    // TMPDIR must be set before anything asks for the temporary folder, so targets call this from
    // LLVMFuzzerInitialize.
    if (::access("/dev/shm", W_OK) == 0)
        ::setenv("TMPDIR", "/dev/shm", 1);
}

} // namespace kestrune::fuzz
