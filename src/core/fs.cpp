/*
 * Reads and writes whole files through POSIX descriptors and reports failures as the system's
 * text. The read functions build on open_file_to_read and read_all, and the write functions on
 * write_all. Atomic writes fill a temporary sibling, flush it, close it and rename it over the
 * target, in that order; is_atomic_write_temporary recognises the names this makes.
 */
#include "core/fs.hpp"

#include "core/os_error.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune {

// The limit is tested between reads, so out can end up past it by as much as one buffer: with a
// limit of 100, a first read of 65536 bytes is kept whole and then ends the loop. Bytes already in
// out count towards the limit.
Status read_all(int fd, std::string& out, std::size_t limit)
{
    char buffer[65536];
    while (out.size() <= limit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(last_os_error_text());
        }
        if (n == 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return {};
}

Status write_all(int fd, std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(last_os_error_text());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// The status is taken from the open descriptor and not from the path, so st describes the very
// file that will be read even if the path is replaced meanwhile.
Result<UniqueFd> open_file_to_read(const std::filesystem::path& path, struct stat& st, int flags)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
    if (fd.get() < 0)
        return fail(last_os_error_text());
    if (::fstat(fd.get(), &st) != 0)
        return fail(last_os_error_text());
    if (S_ISDIR(st.st_mode))
        return fail(os_error_text(EISDIR));
    return fd;
}

Result<std::string> read_file_bytes(const std::filesystem::path& path)
{
    struct stat st { };
    KESTRUNE_TRY(fd, open_file_to_read(path, st));
    std::string out;
    // The size only spares reallocations. Files that report 0, as those in /proc do, are still
    // read to their end.
    if (st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    KESTRUNE_TRY_VOID(read_all(fd.get(), out));
    return out;
}

Result<std::string> read_file_utf8(const std::filesystem::path& path)
{
    auto bytes = read_file_bytes(path);
    if (!bytes)
        return bytes;
    if (!is_valid_utf8(*bytes))
        return fail("stream did not contain valid UTF-8");
    return bytes;
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes)
{
    return write_file_atomic_streamed(path, [bytes](const FileSink& write) { return write(bytes); });
}

Status write_file_atomic_streamed(
    const std::filesystem::path& path, const std::function<Status(const FileSink&)>& produce)
{
    // Shared by all threads; together with the process id it gives each attempt a name of its own.
    static std::atomic<unsigned> counter { 0 };
    // The temporary must sit in the target's folder, because rename() cannot move a file to
    // another file system. A bare file name has no parent, hence ".".
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");

    // A folder in the target's place must fail like an in-place write would, not be replaced by rename().
    struct stat target { };
    if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
        return fail(os_error_text(EISDIR));

    std::filesystem::path temp;
    int raw_fd = -1;
    // O_EXCL refuses a name that exists, so a leftover is not overwritten; the next number is
    // tried instead. For "a.json", process 42 and counter 7 the name is ".a.json.tmp-42-7".
    for (int attempt = 0; attempt < 100 && raw_fd < 0; ++attempt) {
        temp = folder
            / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-"
                + std::to_string(counter.fetch_add(1)));
        raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (raw_fd < 0 && errno != EEXIST)
            return fail(last_os_error_text());
    }
    if (raw_fd < 0)
        return fail(os_error_text(EEXIST));
    UniqueFd fd(raw_fd);

    // Keep the permissions of the file being replaced (a user may have made it private).
    if (target.st_mode != 0)
        (void)::fchmod(fd.get(), target.st_mode & 07777);

    // Large contents are handed to the disk while the rest is still being produced, so that the final fsync
    // has little left to wait for.
    constexpr std::size_t WRITE_BEHIND_BYTES = 8 << 20;
    std::size_t total = 0;
    std::size_t flushed = 0;
    // With pieces of 5 MiB the first is only written; after the second, 10 MiB are pending, so
    // write-out of that range starts and flushed moves to 10 MiB. The call's result is ignored
    // because the fsync below decides.
    auto sink = [&](std::string_view bytes) -> Status {
        KESTRUNE_TRY_VOID(write_all(fd.get(), bytes));
        total += bytes.size();
        if (total - flushed >= WRITE_BEHIND_BYTES) {
            (void)::sync_file_range(
                fd.get(), static_cast<off_t>(flushed), static_cast<off_t>(total - flushed), SYNC_FILE_RANGE_WRITE);
            flushed = total;
        }
        return {};
    };
    Status written;
    try {
        written = produce(sink);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    // The data must be on disk before the rename, or a crash could leave the target's name on
    // incomplete content.
    if (written && ::fsync(fd.get()) != 0)
        written = fail(last_os_error_text());
    // release() gives up ownership first, so the descriptor is not closed twice. close() can still
    // report a late write error, so it counts as part of the write.
    if (written && ::close(fd.release()) != 0)
        written = fail(last_os_error_text());
    if (!written) {
        ::unlink(temp.c_str());
        return written;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        // The error text is taken before unlink(), which may change errno.
        auto error = fail(last_os_error_text());
        ::unlink(temp.c_str());
        return error;
    }
    return {};
}

bool is_atomic_write_temporary(std::string_view file_name)
{
    if (file_name.size() < 2 || file_name.front() != '.')
        return false;
    // Searching from the end copes with targets whose own name holds ".tmp-". In
    // ".a.json.tmp-42-7" the marker is at 7 and the suffix is "42-7"; a marker at 0 would mean
    // that no target name precedes it.
    const std::size_t marker = file_name.rfind(".tmp-");
    if (marker == std::string_view::npos || marker == 0)
        return false;
    // "<pid>-<n>": two runs of digits joined by one hyphen.
    const std::string_view suffix = file_name.substr(marker + 5);
    const std::size_t hyphen = suffix.find('-');
    if (hyphen == std::string_view::npos || hyphen == 0 || hyphen + 1 == suffix.size())
        return false;
    // Only the first hyphen is exempt, so "4-2-7" is refused at its second one.
    for (std::size_t i = 0; i < suffix.size(); ++i)
        if (i != hyphen && (suffix[i] < '0' || suffix[i] > '9'))
            return false;
    return true;
}

Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes)
{
    // O_TRUNC empties the file at once, so a write that fails later leaves it with only the bytes
    // written so far.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0)
        return fail(last_os_error_text());
    auto written = write_all(fd.get(), bytes);
    if (!written)
        return written;
    if (::close(fd.release()) != 0)
        return fail(last_os_error_text());
    return {};
}

Status create_directories(const std::filesystem::path& path)
{
    std::error_code ec;
    // A folder that already exists is not an error.
    std::filesystem::create_directories(path, ec);
    if (ec)
        return fail(os_error_text(ec));
    return {};
}

std::string path_to_utf8_lossy(const std::filesystem::path& path)
{
    return utf8_lossy(path.native());
}

bool is_plain_file_name(std::string_view name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == ':' || c == '\0')
            return false;
    return true;
}

} // namespace kestrune
