#pragma once

#include "core/result.hpp"

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kestrune {

// The longest file read_file_tool returns; larger files (and endless ones such as /dev/zero) fail instead of
// exhausting memory.
inline constexpr std::size_t MAX_READ_FILE_BYTES = std::size_t { 64 } << 20;

// The definitions of list_directory and read_file, in that order.
nlohmann::json file_tool_definitions();

// The entries of one folder in the order the system enumerates them, "." and ".." left out:
// [{"name": ..., "type": "directory" | "file"}]. A link to a folder counts as a folder; everything else,
// including an entry whose attributes cannot be read, as a file. Fails with "Failed to read directory: " and
// the system's error text.
Result<nlohmann::json> list_directory_tool(const std::string& path);

// {"content": the whole file}, which must be valid UTF-8 (a byte-order mark is kept). Fails with
// "Failed to read file: " and the system's error text, or the text that the stream is not valid UTF-8.
Result<nlohmann::json> read_file_tool(const std::string& path);

} // namespace kestrune
