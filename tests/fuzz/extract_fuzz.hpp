#pragma once

// The document extractors take a path, so each input is written to a file of the format's extension first.
// Whatever the bytes, an extractor gives text or an error text, in bounded time and memory.
//
// Byte changes to a ZIP package rarely get past its checksums, so an input that starts with "==> " is a list
// of parts instead, each a line "==> <part name>" followed by the part's bytes; they are packed into a ZIP
// package before the reader sees them, and the fuzzer reaches the XML and binary records inside.

#include "core/utf8.hpp"
#include "fuzz_support.hpp"
#include "tools/zip_writer.hpp"

#include <string>

namespace kestrune::fuzz {

inline constexpr std::string_view PART_MARK = "==> ";

inline std::string package_from_parts(std::string_view text)
{
    ZipWriter zip;
    std::size_t pos = PART_MARK.size();
    while (pos <= text.size()) {
        const std::size_t name_end = std::min(text.find('\n', pos), text.size());
        const std::string name(text.substr(pos, name_end - pos));
        const std::size_t body_start = std::min(name_end + 1, text.size());
        std::size_t next = text.find("\n==> ", body_start);
        const std::size_t body_end = next == std::string_view::npos ? text.size() : next;
        if (zip.start_file(name, ZIP_FILE_MODE, ZipTimestamp {}))
            (void)zip.write_file_data(text.substr(body_start, body_end - body_start));
        if (next == std::string_view::npos)
            break;
        pos = next + 1 + PART_MARK.size();
    }
    (void)zip.finish();
    return zip.take_bytes();
}

template <class Extract>
int extract_from_file(const std::uint8_t* data, std::size_t size, std::string_view file_name, Extract extract)
{
    std::string_view bytes = as_text(data, size);
    std::string package;
    if (bytes.starts_with(PART_MARK)) {
        package = package_from_parts(bytes);
        bytes = package;
    }
    const auto path = write_input_file(bytes, file_name);
    auto text = extract(path.string());
    if (!text)
        FUZZ_CHECK(!text.error().empty(), "an empty error text");
    return 0;
}

} // namespace kestrune::fuzz
