#pragma once

// What the fuzz targets share: checks that stop the run on a broken promise (libFuzzer then keeps the input),
// and files holding an input for the readers that take a path.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrune::fuzz {

// Prints what failed and aborts, so that libFuzzer reports the input as a crash.
[[noreturn]] void check_failed(const char* condition, const char* file, int line, std::string_view detail);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size)
{
    return { reinterpret_cast<const char*>(data), size };
}

// A folder of this process for input files, emptied at exit (in memory when /dev/shm is there).
const std::filesystem::path& scratch_dir();

// Writes the bytes to scratch_dir()/file_name, replacing what was there, and returns the path.
std::filesystem::path write_input_file(std::string_view bytes, std::string_view file_name);

// Keeps a target's process from reaching out (no session bus, so no keyring daemon is asked; no proxy) and puts
// temporary folders in memory when /dev/shm is there.
void prepare_environment();

} // namespace kestrune::fuzz

#define FUZZ_CHECK(condition, detail)                                                                                  \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            ::kestrune::fuzz::check_failed(#condition, __FILE__, __LINE__, (detail));                                  \
    } while (false)
