#include "tools/archive_tools.hpp"

#include "core/os_error.hpp"
#include "core/utf8.hpp"
#include "tools/dir_walk.hpp"
#include "tools/zip_writer.hpp"

#include "core/json_value.hpp"
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrune {

namespace {

    // Files up to this size are read and compressed ahead of their turn on helper threads; larger ones are
    // read and compressed at their turn, straight into the archive, so that memory stays near their size.
    constexpr std::uint64_t PREPARED_FILE_LIMIT = std::uint64_t { 32 } << 20;
    // How far the walk may run ahead of the archive: entries and bytes of files being prepared.
    constexpr std::size_t AHEAD_ENTRIES = 1024;
    constexpr std::uint64_t AHEAD_BYTES = std::uint64_t { 64 } << 20;
    constexpr unsigned MAX_HELPERS = 4;

    // A read buffer grown to the largest file met and reused: files are read whole before they are compressed.
    class FileBuffer {
    public:
        std::string_view view() const { return { m_data.get(), m_size }; }

        // Reads the whole file at `path`. `opened` sees the open file's status before anything is read and may
        // refuse the file with an error, which is then returned.
        Status read(const std::string& path, const std::function<Status(const struct stat&)>& opened)
        {
            m_size = 0;
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
            if (fd < 0)
                return fail(last_os_error_text());
            Status status = read_open(fd, opened);
            ::close(fd);
            return status;
        }

    private:
        Status read_open(int fd, const std::function<Status(const struct stat&)>& opened)
        {
            struct stat st { };
            if (::fstat(fd, &st) != 0)
                return fail(last_os_error_text());
            KESTRUNE_TRY_VOID(opened(st));
            const std::size_t expected = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
            KESTRUNE_TRY_VOID(grow(expected + 1));
            for (;;) {
                if (m_size == m_capacity) {
                    // The file grew while being read; past the entry limit the archive refuses it anyway.
                    if (m_size > ZIP_MAX_ENTRY_SIZE)
                        return {};
                    KESTRUNE_TRY_VOID(grow(m_capacity * 2));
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

    // A file read and compressed ahead of its turn. At its turn the result is used exactly as if the file had
    // been read then: a read failure or an oversized file ends the tool at that point, not earlier.
    struct PreparedFile {
        std::string path;

        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;

        Status read_status;
        bool too_large = false;
        bool redo = false; // could not be prepared (memory); read again at its turn
        std::uint64_t size = 0;
        std::uint32_t crc = 0;
        std::string deflated;

        void prepare(FileBuffer& buffer, ZipDeflater& deflater)
        {
            try {
                read_status = buffer.read(path, [&](const struct stat& st) -> Status {
                    if (static_cast<std::uint64_t>(st.st_size) > ZIP_MAX_ENTRY_SIZE) {
                        too_large = true;
                        size = static_cast<std::uint64_t>(st.st_size);
                        return fail(std::string(ZIP_LARGE_FILE_ERROR));
                    }
                    return {};
                });
                if (!read_status)
                    return;
                const std::string_view bytes = buffer.view();
                size = bytes.size();
                if (size > ZIP_MAX_ENTRY_SIZE) {
                    too_large = true;
                    return;
                }
                crc = zip_crc32(bytes);
                auto compressed = deflater.compress(bytes);
                if (!compressed) {
                    redo = true;
                    return;
                }
                deflated = std::move(*compressed);
            } catch (const std::exception&) {
                redo = true;
            }
        }

        void wait()
        {
            std::unique_lock lock(mutex);
            finished.wait(lock, [this] { return done; });
        }
    };

    // Helper threads that prepare files in the order they are handed over.
    class PreparePool {
    public:
        explicit PreparePool(unsigned helpers)
        {
            try {
                for (unsigned i = 0; i < helpers; ++i)
                    m_threads.emplace_back([this] { run(); });
            } catch (const std::system_error&) {
                // Fewer helpers (or none: every file is then read at its turn).
            }
        }
        PreparePool(const PreparePool&) = delete;
        PreparePool& operator=(const PreparePool&) = delete;
        ~PreparePool()
        {
            {
                std::lock_guard lock(m_mutex);
                m_stopping = true;
                m_queue.clear();
            }
            m_wake.notify_all();
            for (auto& thread : m_threads)
                thread.join();
        }

        bool active() const { return !m_threads.empty(); }

        void submit(std::shared_ptr<PreparedFile> file)
        {
            {
                std::lock_guard lock(m_mutex);
                m_queue.push_back(std::move(file));
            }
            m_wake.notify_one();
        }

    private:
        void run()
        {
            FileBuffer buffer;
            ZipDeflater deflater;
            for (;;) {
                std::shared_ptr<PreparedFile> file;
                {
                    std::unique_lock lock(m_mutex);
                    m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
                    if (m_stopping)
                        return;
                    file = std::move(m_queue.front());
                    m_queue.pop_front();
                }
                file->prepare(buffer, deflater);
                {
                    std::lock_guard lock(file->mutex);
                    file->done = true;
                }
                file->finished.notify_all();
            }
        }

        std::mutex m_mutex;
        std::condition_variable m_wake;
        std::deque<std::shared_ptr<PreparedFile>> m_queue;
        bool m_stopping = false;
        std::vector<std::thread> m_threads;
    };

    // One entry of the walk waiting for its turn in the archive.
    struct WalkedEntry {
        std::string path;
        std::string name; // as it goes into the archive, "/" already added for folders
        bool folder = false;
        std::shared_ptr<PreparedFile> prepared; // files only, when prepared ahead
        std::uint64_t bytes = 0;
    };

    // Puts the walked entries into the archive strictly in walk order, while files further down the walk are
    // read and compressed on helper threads. The archive's bytes are the same as with one thread.
    class ArchiveBuilder {
    public:
        ArchiveBuilder(ZipWriter& writer, ZipTimestamp start, unsigned helpers)
            : m_writer(writer)
            , m_start(start)
            , m_pool(helpers)
        {
        }

        Status add(const WalkEntry& entry)
        {
            WalkedEntry walked;
            walked.path = entry.path;
            walked.name = utf8_lossy(entry.relative);
            struct stat target = entry.info;
            bool regular = S_ISREG(entry.info.st_mode);
            if (S_ISLNK(entry.info.st_mode))
                regular = ::stat(entry.path.c_str(), &target) == 0 && S_ISREG(target.st_mode);
            if (!regular) {
                if (entry.relative.empty())
                    return {}; // the source folder itself has no entry
                walked.folder = true;
                walked.name += "/";
            } else if (m_pool.active() && static_cast<std::uint64_t>(target.st_size) <= PREPARED_FILE_LIMIT
                && !m_writer.is_output_file(target)) {
                // The archive itself is read only at its turn, when it holds exactly what was written so far.
                walked.prepared = std::make_shared<PreparedFile>();
                walked.prepared->path = entry.path;
                walked.bytes = static_cast<std::uint64_t>(target.st_size);
                m_pool.submit(walked.prepared);
            }
            m_ahead_bytes += walked.bytes;
            m_ahead.push_back(std::move(walked));
            while (!m_ahead.empty() && (m_ahead.size() > AHEAD_ENTRIES || m_ahead_bytes > AHEAD_BYTES)) {
                KESTRUNE_TRY_VOID(write_next());
            }
            return {};
        }

        Status drain()
        {
            while (!m_ahead.empty()) {
                KESTRUNE_TRY_VOID(write_next());
            }
            return {};
        }

    private:
        Status write_next()
        {
            WalkedEntry entry = std::move(m_ahead.front());
            m_ahead.pop_front();
            m_ahead_bytes -= entry.bytes;
            if (entry.folder)
                return m_writer.add_directory(std::move(entry.name), ZIP_FOLDER_MODE, m_start);
            KESTRUNE_TRY_VOID(m_writer.start_file(std::move(entry.name), ZIP_FILE_MODE, m_start));
            if (entry.prepared) {
                PreparedFile& file = *entry.prepared;
                file.wait();
                if (file.too_large)
                    return m_writer.announce_size(file.size);
                if (!file.read_status)
                    return file.read_status;
                if (!file.redo)
                    return m_writer.write_deflated(file.crc, file.size, file.deflated);
            }
            return write_at_turn(entry.path);
        }

        // Reads and compresses one file now, straight into the archive.
        Status write_at_turn(const std::string& path)
        {
            auto read = m_buffer.read(path, [this](const struct stat& st) -> Status {
                if (m_writer.is_output_file(st))
                    (void)m_writer.flush(); // a failure shows again on the writer's next write
                // Refused before it is read rather than after.
                return m_writer.announce_size(static_cast<std::uint64_t>(st.st_size));
            });
            if (!read)
                return read;
            return m_writer.write_file_data(m_buffer.view());
        }

        ZipWriter& m_writer;
        ZipTimestamp m_start;
        FileBuffer m_buffer;
        std::deque<WalkedEntry> m_ahead;
        std::uint64_t m_ahead_bytes = 0;
        PreparePool m_pool; // last: its helpers stop before the rest goes away
    };

    unsigned helper_count()
    {
        const unsigned cores = std::thread::hardware_concurrency();
        return cores <= 1 ? 0 : std::min(cores, MAX_HELPERS);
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
    KESTRUNE_TRY(writer, ZipWriter::create(output));
    const ZipTimestamp start = zip_timestamp_from_utc(std::time(nullptr));

    Status written;
    try {
        ArchiveBuilder builder(writer, start, helper_count());
        written = walk_tree(source, [&](const WalkEntry& entry) { return builder.add(entry); });
        if (written)
            written = builder.drain();
    } catch (const std::bad_alloc&) {
        written = fail(os_error_text(ENOMEM));
    } catch (const std::exception& error) {
        written = fail(error.what());
    }
    // Whatever happened, the archive is completed with the entries written so far.
    const Status finished = writer.finish();
    if (!written)
        return fail(written.error());
    if (!finished)
        return fail(finished.error());
    return nlohmann::json { { "output", utf8_lossy(output) }, { "status", "success" } };
}

} // namespace kestrune
