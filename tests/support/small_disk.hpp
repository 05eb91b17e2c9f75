#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace kestrune {

// A small in-memory file system mounted over a folder, so a test can run the disk out of room or make it
// read-only under the code it tests. Mounting takes the privilege to mount (root, as in the CI container); a
// test skips when it is not there.
class SmallDisk {
public:
    // Mounts a file system of `bytes` bytes over the folder (created when missing). None, with the reason in
    // `why`, when it cannot be mounted.
    static std::unique_ptr<SmallDisk> mount(const std::filesystem::path& where, std::size_t bytes, std::string& why);

    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    // Unmounts; what was written there is gone.
    ~SmallDisk();

    const std::filesystem::path& path() const { return m_path; }

    // Takes every free byte with a filler file; false when the disk did not fill up.
    bool fill();
    // Removes the filler, giving its room back.
    void free_filler();
    // Remounts read-only or writable again; false when the remount failed.
    bool set_read_only(bool read_only);

private:
    explicit SmallDisk(std::filesystem::path path)
        : m_path(std::move(path))
    {
    }

    std::filesystem::path m_path;
    std::size_t m_bytes = 0;
};

} // namespace kestrune
