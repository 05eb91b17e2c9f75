#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unordered_set>
#include <vector>

namespace kestrune {

// A last-modified moment in the ZIP format's MS-DOS fields (two-second resolution, local to nothing).
struct ZipTimestamp {
    std::uint16_t dos_date = 0x21; // 1980-01-01
    std::uint16_t dos_time = 0;
};

// The DOS form of a UTC moment; seconds are rounded down, and a moment the fields cannot hold (before 1980 or
// after 2107) becomes 1980-01-01 00:00:00.
ZipTimestamp zip_timestamp_from_utc(std::time_t seconds_since_1970);

// Unix modes stored in the upper half of each entry's external attributes.
inline constexpr std::uint32_t ZIP_FILE_MODE = 0100644;
inline constexpr std::uint32_t ZIP_FOLDER_MODE = 040755;

// Largest uncompressed (and compressed) size of one entry: entries are never written in the Zip64 form.
inline constexpr std::uint64_t ZIP_MAX_ENTRY_SIZE = 0xFFFFFFFFu;

inline constexpr std::string_view ZIP_LARGE_FILE_ERROR = "Large file option has not been set";
inline constexpr std::string_view ZIP_DUPLICATE_NAME_ERROR = "invalid Zip archive: Duplicate filename";

// The CRC-32 that ZIP entries carry for their uncompressed bytes.
std::uint32_t zip_crc32(std::string_view bytes);

// Raw Deflate at level 6, the compression of every file entry. Keeps its state between inputs (one per thread):
// setting it up costs more than compressing a small file.
class ZipDeflater {
public:
    ZipDeflater();
    ~ZipDeflater();
    ZipDeflater(const ZipDeflater&) = delete;
    ZipDeflater& operator=(const ZipDeflater&) = delete;

    // The whole input as one Deflate stream, the same bytes ZipWriter::write_file_data would write for it.
    // Fails only when zlib cannot set up its state or memory runs out.
    Result<std::string> compress(std::string_view bytes);

private:
    friend class ZipWriter;
    struct State;
    std::unique_ptr<State> m_state;
};

// Writes a ZIP archive front to back: Deflate file entries and stored folder entries, sizes and checksums in
// the local headers (patched in place once an entry's data is written), a central directory and the end
// records, with Zip64 records only where an offset or count does not fit the classic fields.
//
// Error texts: a failed write while an entry is started, a folder entry is added or the archive is finished
// reads "i/o error: " + the system's text; a failed write of file data reads the system's text alone.
class ZipWriter {
public:
    // Creates (or empties) the file at `path`; fails with the system's error text and then creates nothing.
    static Result<ZipWriter> create(const std::filesystem::path& path);

    // Writes into an already open descriptor, which the writer then owns; the archive starts at the
    // descriptor's current position, and offsets inside it are counted from the start of the file.
    explicit ZipWriter(int fd);

    // Builds the archive in memory; take it with take_bytes() after finish().
    ZipWriter();

    ZipWriter(ZipWriter&& other) noexcept;
    ZipWriter& operator=(ZipWriter&& other) noexcept;
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;
    ~ZipWriter();

    // Starts a Deflate file entry (level 6). Its data follows with write_file_data; an entry that receives no
    // data is completed empty by the next start, folder or finish.
    Status start_file(std::string name, std::uint32_t unix_mode, ZipTimestamp modified);

    // Lets a caller refuse a file before reading it: when `size` passes ZIP_MAX_ENTRY_SIZE, fails with
    // ZIP_LARGE_FILE_ERROR and takes the entry started last out of the archive again.
    Status announce_size(std::uint64_t size);

    // The whole data of the entry started last (call at most once per entry). Data beyond
    // ZIP_MAX_ENTRY_SIZE fails with ZIP_LARGE_FILE_ERROR and takes the entry out of the archive again.
    Status write_file_data(std::string_view bytes);

    // The whole data of the entry started last, compressed beforehand by ZipDeflater::compress: `crc` is the
    // CRC-32 and `size` the length of the uncompressed bytes. Same limits and errors as write_file_data.
    Status write_deflated(std::uint32_t crc, std::uint64_t size, std::string_view deflated);

    // Adds a stored folder entry without data; `name` should end in "/".
    Status add_directory(std::string name, std::uint32_t unix_mode, ZipTimestamp modified);

    // Completes a pending entry, writes the central directory and the end records, and closes the file.
    // After a failure of another call the archive can (and should) still be finished: it then holds the
    // entries completed so far.
    Status finish();

    // Hands every byte written so far to the system, so that a reader of the file sees them.
    Status flush();

    // True when `st` describes the file this writer writes into.
    bool is_output_file(const struct stat& st) const;

    // The archive built in memory (memory writers only).
    std::string take_bytes();

private:
    struct Entry {
        std::string name;
        std::uint64_t header_offset = 0;
        std::uint32_t crc = 0;
        std::uint64_t compressed_size = 0;
        std::uint64_t uncompressed_size = 0;
        std::uint32_t external_attributes = 0;
        ZipTimestamp modified;
        std::uint16_t method = 0;
        std::uint16_t flags = 0;
    };

    Status register_name(const std::string& name);
    Status take_pending(Entry& entry, std::uint64_t size);
    Status complete_pending();
    void append_local_header(const Entry& entry);
    Status emit(std::string_view bytes);
    Status reserve(std::size_t more);
    Status write_out();
    Status patch(std::uint64_t offset, std::string_view bytes);
    Status drop_since(std::uint64_t offset);

    int m_fd = -1;
    bool m_memory = false;
    bool m_finished = false;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    std::uint64_t m_base = 0; // file offset of the first byte of m_buffer
    std::vector<unsigned char> m_buffer;
    std::size_t m_used = 0;
    std::vector<Entry> m_entries;
    std::unordered_set<std::string> m_names;
    std::unique_ptr<Entry> m_pending;
    std::unique_ptr<ZipDeflater> m_deflater;
};

} // namespace kestrune
