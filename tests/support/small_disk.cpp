/*
 * Mounts a size-limited tmpfs over a folder, then fills it, empties it again or flips it to
 * read-only. The object is built only after the kernel accepted the mount, so its destructor has a
 * mount to detach. Filling and freeing meet in one filler file name, and a remount sends the
 * stored size again.
 */
#include "support/small_disk.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace kestrune {

namespace {

    std::string options_for(std::size_t bytes, bool read_only)
    {
        return "size=" + std::to_string(bytes) + ",mode=0755" + (read_only ? ",ro" : "");
    }

    constexpr const char* FILLER = ".filler";

} // namespace

std::unique_ptr<SmallDisk> SmallDisk::mount(const std::filesystem::path& where, std::size_t bytes, std::string& why)
{
    std::error_code ec;
    // An error here is not looked at: without the folder the mount below fails and supplies the
    // reason.
    std::filesystem::create_directories(where, ec);
    const std::string options = options_for(bytes, false);
    if (::mount("kestrune-test", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        why = std::string("cannot mount a small file system: ") + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<SmallDisk> disk(new SmallDisk(where));
    disk->m_bytes = bytes;
    return disk;
}

// The lazy unmount goes through even while a file there is still open.
SmallDisk::~SmallDisk()
{
    ::umount2(m_path.c_str(), MNT_DETACH);
}

bool SmallDisk::fill()
{
    const int fd = ::open((m_path / FILLER).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // Big pieces first, then single bytes, so not even a part of a page is left.
    const std::vector<char> block(64 * 1024, 'x');
    bool full = false;
    // A write may take fewer bytes than asked, so each size repeats until it takes none. ENOSPC
    // for 64 KiB can still leave room for 4096 bytes, and that for one.
    for (std::size_t piece : { block.size(), std::size_t { 4096 }, std::size_t { 1 } }) {
        for (;;) {
            const ssize_t n = ::write(fd, block.data(), piece);
            if (n < 0 && errno == ENOSPC) {
                full = true;
                break;
            }
            if (n <= 0)
                break;
        }
    }
    ::close(fd);
    return full;
}

void SmallDisk::free_filler()
{
    ::unlink((m_path / FILLER).c_str());
}

bool SmallDisk::set_read_only(bool read_only)
{
    const std::string options = options_for(m_bytes, read_only);
    const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
    return ::mount("kestrune-test", m_path.c_str(), "tmpfs", flags, options.c_str()) == 0;
}

} // namespace kestrune
