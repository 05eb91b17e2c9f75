#pragma once

#include "core/result.hpp"
#include "core/unique_fd.hpp"

#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace kestrune {

// Opens a file to read it (O_RDONLY | O_CLOEXEC and the given flags) and fills `st` with its status. A folder is
// refused ("Is a directory (os error 21)") rather than read as empty. The error is the system's text.
Result<UniqueFd> open_file_to_read(const std::filesystem::path& path, struct stat& st, int flags = 0);

// Reads a descriptor to its end, appending to `out`. Stops early once `out` holds more than `limit` bytes, so a
// caller with a limit tells a source too large by out.size() > limit. The error is the system's text.
Status read_all(int fd, std::string& out, std::size_t limit = std::numeric_limits<std::size_t>::max());

// Writes all the bytes to a descriptor, going on after partial writes and interruptions. The error is the
// system's text.
Status write_all(int fd, std::string_view bytes);

// Reads a whole file as bytes. The error is the system's text ("No such file or directory (os error 2)").
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// Reads a whole file that must be valid UTF-8; otherwise fails with "stream did not contain valid UTF-8".
Result<std::string> read_file_utf8(const std::filesystem::path& path);

// Replaces a file's whole content in one step: the bytes go to a temporary file in the same folder, which is
// flushed to disk and then renamed over the target. A reader sees the old or the new content, never a part,
// and a failed write (full disk, no permission) leaves the old file untouched. The error is the system's text.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Receives the next bytes of a file being written; fails with the system's text.
using FileSink = std::function<Status(std::string_view bytes)>;

// write_file_atomic for content too large to hold whole in memory: `produce` hands the content to the sink
// piece by piece. When it fails (or throws), or a write fails, the old file stays untouched.
Status write_file_atomic_streamed(
    const std::filesystem::path& path, const std::function<Status(const FileSink&)>& produce);

// True for the name of the temporary file write_file_atomic writes next to its target (".<name>.tmp-<pid>-<n>").
// Only a crash between writing and renaming leaves one behind; readers of whole folders skip them so that such a
// leftover never shows up as a second copy of a record.
bool is_atomic_write_temporary(std::string_view file_name);

// Writes bytes to a new or truncated file in place (for files the user names, where a sibling temporary
// file could surprise them). The error is the system's text.
Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes);

// Creates a folder and its missing parents; the error is the system's text.
Status create_directories(const std::filesystem::path& path);

// A path as UTF-8 text, with every part that is not valid UTF-8 replaced by U+FFFD.
std::string path_to_utf8_lossy(const std::filesystem::path& path);

// True when the text can be used as one file name inside a folder: not empty, not "." or "..",
// and free of "/", "\\", ":" and NUL.
bool is_plain_file_name(std::string_view name);

} // namespace kestrune
