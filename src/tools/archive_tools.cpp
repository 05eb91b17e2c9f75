#include "tools/archive_tools.hpp"

#include "core/os_error.hpp"
#include "core/utf8.hpp"
#include "tools/dir_walk.hpp"
#include "tools/zip_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune {

namespace {

    // One read buffer for the whole archive, grown to the largest file met: files are read whole before they
    // are compressed.
    class FileBuffer {
    public:
        std::string_view view() const { return { m_data.get(), m_size }; }

        // Reads the whole file at `path`. A file that turns out to be the archive being written is read only
        // after the writer has handed over everything so far, so it holds the archive as written up to now.
        Status read(const std::string& path, ZipWriter& writer)
        {
            m_size = 0;
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
            if (fd < 0)
                return fail(last_os_error_text());
            Status status = read_open(fd, writer);
            ::close(fd);
            return status;
        }

    private:
        Status read_open(int fd, ZipWriter& writer)
        {
            struct stat st { };
            if (::fstat(fd, &st) != 0)
                return fail(last_os_error_text());
            if (writer.is_output_file(st))
                (void)writer.flush(); // a failure here shows again on the writer's next write
            // Too large to be stored: refused before it is read rather than after.
            if (auto size_ok = writer.announce_size(static_cast<std::uint64_t>(st.st_size)); !size_ok)
                return size_ok;
            std::size_t expected = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
            if (auto grown = grow(expected + 1); !grown)
                return grown;
            for (;;) {
                if (m_size == m_capacity) {
                    // The file grew while being read; a file past the entry limit is refused by the writer.
                    if (m_size > ZIP_MAX_ENTRY_SIZE)
                        return {};
                    if (auto grown = grow(m_capacity * 2); !grown)
                        return grown;
                }
                const std::size_t chunk = std::min<std::size_t>(m_capacity - m_size, std::size_t { 1 } << 30);
                const ssize_t n = ::read(fd, m_data.get() + m_size, chunk);
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    return fail(last_os_error_text());
                }
                if (n == 0)
                    return {};
                m_size += static_cast<std::size_t>(n);
            }
        }

        Status grow(std::size_t capacity)
        {
            if (capacity <= m_capacity)
                return {};
            std::unique_ptr<char[]> bigger(new (std::nothrow) char[capacity]);
            if (!bigger)
                return fail(os_error_text(ENOMEM));
            if (m_size > 0)
                std::memcpy(bigger.get(), m_data.get(), m_size);
            m_data = std::move(bigger);
            m_capacity = capacity;
            return {};
        }

        std::unique_ptr<char[]> m_data;
        std::size_t m_capacity = 0;
        std::size_t m_size = 0;
    };

    bool is_regular_file(const WalkEntry& entry)
    {
        if (!S_ISLNK(entry.info.st_mode))
            return S_ISREG(entry.info.st_mode);
        struct stat target { };
        return ::stat(entry.path.c_str(), &target) == 0 && S_ISREG(target.st_mode);
    }

} // namespace

nlohmann::json archive_tool_definitions()
{
    using nlohmann::json;
    return json::array({ json {
        { "name", "zip_folder" },
        { "description", "Compress a folder into a Zip archive" },
        { "input_schema",
            json {
                { "type", "object" },
                { "properties",
                    json {
                        { "source", json { { "type", "string" }, { "description", "Folder path to compress" } } },
                        { "output", json { { "type", "string" }, { "description", "Output Zip file path" } } },
                    } },
                { "required", json::array({ "source", "output" }) },
            } },
    } });
}

Result<nlohmann::json> zip_folder_tool(const std::string& source, const std::string& output)
{
    auto created = ZipWriter::create(output);
    if (!created)
        return fail(created.error());
    ZipWriter& writer = *created;
    const ZipTimestamp start = zip_timestamp_from_utc(std::time(nullptr));
    FileBuffer buffer;

    const Status walked = walk_tree(source, [&](const WalkEntry& entry) -> Status {
        std::string name = utf8_lossy(entry.relative);
        if (is_regular_file(entry)) {
            if (auto started = writer.start_file(std::move(name), ZIP_FILE_MODE, start); !started)
                return started;
            if (auto read = buffer.read(entry.path, writer); !read)
                return read;
            return writer.write_file_data(buffer.view());
        }
        if (entry.relative.empty())
            return {};
        return writer.add_directory(name + "/", ZIP_FOLDER_MODE, start);
    });
    // Whatever happened, the archive is completed with the entries written so far.
    const Status finished = writer.finish();
    if (!walked)
        return fail(walked.error());
    if (!finished)
        return fail(finished.error());
    return nlohmann::json { { "output", utf8_lossy(output) }, { "status", "success" } };
}

} // namespace kestrune
