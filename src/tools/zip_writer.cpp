/*
 * Turns files and folders into an archive: each entry is a local header followed by its data, and
 * finish() adds a directory built from the entries remembered along the way. Output passes through
 * one buffer, and m_base + m_used is the offset of the next byte, whether or not earlier bytes
 * have reached the file. start_file only keeps the entry pending; write_file_data or
 * write_deflated then takes it, writes header and data and adds it to m_entries. A memory writer
 * keeps m_base at zero and lets the buffer grow instead of flushing it.
 */
#include "tools/zip_writer.hpp"

#include "core/os_error.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <zlib.h>

namespace kestrune {

namespace {

    constexpr std::uint32_t LOCAL_HEADER_SIGNATURE = 0x04034b50;
    constexpr std::uint32_t CENTRAL_HEADER_SIGNATURE = 0x02014b50;
    constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
    constexpr std::uint32_t ZIP64_END_SIGNATURE = 0x06064b50;
    constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;

    constexpr std::uint16_t METHOD_STORED = 0;
    constexpr std::uint16_t METHOD_DEFLATE = 8;
    constexpr std::uint16_t FLAG_UTF8_NAME = 1u << 11;
    constexpr std::uint16_t HOST_UNIX = 3;
    constexpr std::uint16_t VERSION_STORED = 10;
    constexpr std::uint16_t VERSION_DEFLATE = 20;
    constexpr std::uint16_t VERSION_ZIP64 = 45;
    // The high byte is the host system, the low byte the format version: 3 and 45 give 0x032D.
    // With Unix as host, readers take the upper half of the external attributes as a mode.
    constexpr std::uint16_t VERSION_MADE_BY = (HOST_UNIX << 8) | VERSION_ZIP64;

    constexpr std::size_t LOCAL_HEADER_SIZE = 30;
    // Signature (4), version, flags, method, time and date (2 each) and CRC (4) come first: 4 + 10
    // + 4 = 18. Keep this in step with append_local_header, since patch() writes there.
    constexpr std::size_t COMPRESSED_SIZE_FIELD = 18;
    constexpr std::uint32_t MAX_U32 = 0xFFFFFFFFu;
    constexpr std::uint16_t MAX_U16 = 0xFFFFu;

    // Writes go out in large blocks: fewer system calls, and the disk sees long sequential writes.
    constexpr std::size_t OUTPUT_BLOCK = std::size_t { 1 } << 20;
    // Deflate output is produced straight into the output buffer, at least this much room at a time.
    constexpr std::size_t DEFLATE_ROOM = std::size_t { 256 } << 10;

    // The empty Deflate stream: one final block with fixed codes holding only its end marker.
    constexpr std::string_view EMPTY_DEFLATE_STREAM { "\x03\x00", 2 };

    void put16(std::string& out, std::uint32_t value)
    {
        out.push_back(static_cast<char>(value & 0xFF));
        out.push_back(static_cast<char>((value >> 8) & 0xFF));
    }
    // The low half goes first: 0x04034b50 comes out as the bytes 50 4b 03 04.
    void put32(std::string& out, std::uint32_t value)
    {
        put16(out, value & 0xFFFF);
        put16(out, value >> 16);
    }
    void put64(std::string& out, std::uint64_t value)
    {
        put32(out, static_cast<std::uint32_t>(value & MAX_U32));
        put32(out, static_cast<std::uint32_t>(value >> 32));
    }
    // 0xFFFFFFFF tells readers to look in the Zip64 record, so the >= must match the tests in
    // finish() that decide whether one is written.
    std::uint32_t clamp32(std::uint64_t value)
    {
        return value >= MAX_U32 ? MAX_U32 : static_cast<std::uint32_t>(value);
    }

    bool has_non_ascii(std::string_view name)
    {
        // Where char is signed, the byte 0xC3 would be -61 and fail the comparison without the
        // cast.
        return std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    }

    std::string io_error(const std::string& system_text)
    {
        return "i/o error: " + system_text;
    }

} // namespace

ZipTimestamp zip_timestamp_from_utc(std::time_t seconds_since_1970)
{
    struct tm parts { };
    if (::gmtime_r(&seconds_since_1970, &parts) == nullptr)
        return {};
    const int year = parts.tm_year + 1900;
    if (year < 1980 || year > 2107)
        return {};
    ZipTimestamp stamp;
    // Seven bits of year, four of month, five of day; the range check above keeps the year within
    // 0 to 127. 2024-03-15 gives (44 << 9) | (3 << 5) | 15 = 0x586F.
    stamp.dos_date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((parts.tm_mon + 1) << 5) | parts.tm_mday);
    // Five bits of hour, six of minute, five of two-second steps: 13:45:31 gives (13 << 11) | (45
    // << 5) | 15 = 0x6DAF.
    stamp.dos_time = static_cast<std::uint16_t>((parts.tm_hour << 11) | (parts.tm_min << 5) | (parts.tm_sec / 2));
    return stamp;
}

std::uint32_t zip_crc32(std::string_view bytes)
{
    return static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<z_size_t>(bytes.size())));
}

// Owns one zlib stream. zlib's internal state points back at the z_stream, so the object has to
// stay at one address: it is held through a pointer and cannot be copied.
struct ZipDeflater::State {
    z_stream stream {};
    bool ready = false;

    // The negative window size selects raw Deflate, without the zlib header and trailer that a ZIP
    // entry must not contain. A failure is only noted in `ready` and surfaces at the next reset().
    State() { ready = deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
    ~State()
    {
        if (ready)
            deflateEnd(&stream);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Ready for a new input; false when zlib cannot give a usable state.
    bool reset() { return ready && deflateReset(&stream) == Z_OK; }
};

ZipDeflater::ZipDeflater()
    : m_state(std::make_unique<State>())
{
}

ZipDeflater::~ZipDeflater() = default;

Result<std::string> ZipDeflater::compress(std::string_view bytes)
try {
    if (bytes.size() > ZIP_MAX_ENTRY_SIZE)
        return fail(std::string(ZIP_LARGE_FILE_ERROR));
    if (!m_state->reset())
        return fail("Deflate could not be set up");
    z_stream& stream = m_state->stream;
    // One call with the whole input and room for the worst case, as the streaming writer feeds it: the same
    // input in one piece gives the same stream.
    std::string out;
    out.resize(deflateBound(&stream, static_cast<uLong>(bytes.size())));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::size_t made = 0;
    int code = Z_OK;
    while (code != Z_STREAM_END) {
        // The bound for a tiny input can be below 64 bytes, so the buffer may grow even before the
        // first call.
        if (out.size() - made < 64)
            out.resize(out.size() * 2 + 64);
        const std::size_t room = std::min<std::size_t>(out.size() - made, MAX_U32);
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + made);
        stream.avail_out = static_cast<uInt>(room);
        code = deflate(&stream, Z_FINISH);
        made += room - stream.avail_out;
        // Z_OK and Z_BUF_ERROR only mean that the output space ran out before the stream ended;
        // the next pass offers more.
        if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR)
            return fail("Deflate failed");
    }
    out.resize(made);
    return out;
} catch (const std::bad_alloc&) {
    return fail(os_error_text(ENOMEM));
}

Result<ZipWriter> ZipWriter::create(const std::filesystem::path& path)
{
    // Not blocking: a named pipe without a reader fails at once instead of holding the tool forever.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0)
        return fail(last_os_error_text());
    return ZipWriter(fd);
}

ZipWriter::ZipWriter(int fd)
    : m_fd(fd)
{
    struct stat st { };
    if (::fstat(fd, &st) == 0) {
        m_device = st.st_dev;
        m_inode = st.st_ino;
    }
    // The descriptor may already stand past the start: at position 100 the first header offset is
    // 100. If lseek fails, as on a pipe, counting starts at 0.
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    m_base = position > 0 ? static_cast<std::uint64_t>(position) : 0;
    // Output is flushed once a full block is used, so below that mark at least DEFLATE_ROOM is
    // still free and the deflate loop need not flush early or grow the buffer.
    m_buffer.resize(OUTPUT_BLOCK + DEFLATE_ROOM);
}

ZipWriter::ZipWriter()
    : m_memory(true)
{
}

// The source gives up its descriptor, so its destructor cannot close the file under the new owner,
// and its used count, because its buffer has moved away.
ZipWriter::ZipWriter(ZipWriter&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_memory(other.m_memory)
    , m_finished(other.m_finished)
    , m_device(other.m_device)
    , m_inode(other.m_inode)
    , m_base(other.m_base)
    , m_buffer(std::move(other.m_buffer))
    , m_used(std::exchange(other.m_used, 0))
    , m_entries(std::move(other.m_entries))
    , m_names(std::move(other.m_names))
    , m_pending(std::move(other.m_pending))
    , m_deflater(std::move(other.m_deflater))
{
}

ZipWriter& ZipWriter::operator=(ZipWriter&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_memory = other.m_memory;
        m_finished = other.m_finished;
        m_device = other.m_device;
        m_inode = other.m_inode;
        m_base = other.m_base;
        m_buffer = std::move(other.m_buffer);
        m_used = std::exchange(other.m_used, 0);
        m_entries = std::move(other.m_entries);
        m_names = std::move(other.m_names);
        m_pending = std::move(other.m_pending);
        m_deflater = std::move(other.m_deflater);
    }
    return *this;
}

// Only closes the descriptor. Buffered bytes and the directory are written by finish(), so a
// complete archive needs that call first.
ZipWriter::~ZipWriter()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Compares device and inode instead of paths, so another hard link to the archive is recognised
// too. After finish() the answer is false, as the descriptor is gone.
bool ZipWriter::is_output_file(const struct stat& st) const
{
    return m_fd >= 0 && st.st_dev == m_device && st.st_ino == m_inode;
}

std::string ZipWriter::take_bytes()
{
    std::string out(reinterpret_cast<const char*>(m_buffer.data()), m_used);
    m_used = 0;
    return out;
}

// Writes the buffer out and shifts any rest to the front. m_base grows by what m_used loses, so
// offsets taken earlier stay right: base 1000 with 300 used becomes base 1200 with 100 used after
// 200 bytes.
Status ZipWriter::write_out()
{
    if (m_memory)
        return {};
    std::size_t done = 0;
    Status status;
    while (done < m_used) {
        const ssize_t n = ::write(m_fd, m_buffer.data() + done, m_used - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            status = fail(last_os_error_text());
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Bytes the system did not take stay buffered for a later attempt; offsets keep counting them.
    if (done > 0) {
        std::memmove(m_buffer.data(), m_buffer.data() + done, m_used - done);
        m_used -= done;
        m_base += done;
    }
    return status;
}

// Makes `more` bytes free behind m_used. A file writer flushes first and grows the buffer only if
// that was not enough; a memory writer at least doubles it, which keeps repeated copying low.
// Pointers into the buffer are invalid after growth.
Status ZipWriter::reserve(std::size_t more)
{
    if (m_buffer.size() - m_used >= more)
        return {};
    if (!m_memory && m_used > 0) {
        KESTRUNE_TRY_VOID(write_out());
        if (m_buffer.size() - m_used >= more)
            return {};
    }
    m_buffer.resize(std::max(m_buffer.size() * 2, m_used + more));
    return {};
}

Status ZipWriter::emit(std::string_view bytes)
{
    // Large pieces go out in blocks rather than through one buffer of their size.
    while (!m_memory && bytes.size() > OUTPUT_BLOCK) {
        KESTRUNE_TRY_VOID(reserve(OUTPUT_BLOCK));
        const std::size_t piece = std::min(bytes.size(), m_buffer.size() - m_used);
        std::memcpy(m_buffer.data() + m_used, bytes.data(), piece);
        m_used += piece;
        bytes.remove_prefix(piece);
        KESTRUNE_TRY_VOID(write_out());
    }
    KESTRUNE_TRY_VOID(reserve(bytes.size()));
    std::memcpy(m_buffer.data() + m_used, bytes.data(), bytes.size());
    m_used += bytes.size();
    if (!m_memory && m_used >= OUTPUT_BLOCK)
        return write_out();
    return {};
}

Status ZipWriter::flush()
{
    return write_out();
}

// Overwrites bytes produced earlier. pwrite leaves the file position alone, so write_out carries
// on at the end. With m_base 1000, four bytes at offset 998 go half to the file and half to the
// start of the buffer. A memory writer has m_base 0 and never reaches pwrite.
Status ZipWriter::patch(std::uint64_t offset, std::string_view bytes)
{
    // The part still in the buffer is patched there, the part already handed to the system in the file.
    for (std::size_t i = 0; i < bytes.size();) {
        const std::uint64_t at = offset + i;
        if (at >= m_base) {
            std::memcpy(m_buffer.data() + (at - m_base), bytes.data() + i, bytes.size() - i);
            break;
        }
        const std::size_t in_file = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() - i, m_base - at));
        const ssize_t n = ::pwrite(m_fd, bytes.data() + i, in_file, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(last_os_error_text());
        }
        i += static_cast<std::size_t>(n);
    }
    return {};
}

// Takes back everything from `offset` on. While that part is still buffered, lowering m_used is
// enough. Otherwise the buffer is written first, which leaves it empty, then the file is cut and
// its position set back, so that the next write leaves no gap.
Status ZipWriter::drop_since(std::uint64_t offset)
{
    if (offset >= m_base) {
        m_used = static_cast<std::size_t>(offset - m_base);
        return {};
    }
    KESTRUNE_TRY_VOID(write_out());
    if (::ftruncate(m_fd, static_cast<off_t>(offset)) != 0 || ::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return fail(last_os_error_text());
    m_base = offset;
    return {};
}

Status ZipWriter::register_name(const std::string& name)
{
    if (m_finished)
        return fail("invalid Zip archive: the archive is already finished");
    if (name.size() > MAX_U16)
        return fail("invalid Zip archive: file name too long");
    // One insert both checks and claims the name. announce_size, write_file_data and
    // write_deflated erase it when they drop an entry, so the name can then be used again.
    if (!m_names.insert(name).second)
        return fail(std::string(ZIP_DUPLICATE_NAME_ERROR));
    return {};
}

// Copies the header into the buffer without a size check: callers first reserve LOCAL_HEADER_SIZE
// plus the name length. Sizes are taken as they stand in the entry, so write_file_data gets a
// compressed size of 0 here and patches it later.
void ZipWriter::append_local_header(const Entry& entry)
{
    std::string header;
    header.reserve(LOCAL_HEADER_SIZE + entry.name.size());
    put32(header, LOCAL_HEADER_SIGNATURE);
    std::uint16_t version = entry.method == METHOD_DEFLATE ? VERSION_DEFLATE : VERSION_STORED;
    if (entry.header_offset >= MAX_U32)
        version = VERSION_ZIP64;
    put16(header, version);
    put16(header, entry.flags);
    put16(header, entry.method);
    put16(header, entry.modified.dos_time);
    put16(header, entry.modified.dos_date);
    put32(header, entry.crc);
    put32(header, static_cast<std::uint32_t>(entry.compressed_size));
    put32(header, static_cast<std::uint32_t>(entry.uncompressed_size));
    put16(header, static_cast<std::uint32_t>(entry.name.size()));
    put16(header, 0);
    header += entry.name;
    // Room was reserved by the callers' emit; a failure to hand bytes to the system surfaces on the next write.
    std::memcpy(m_buffer.data() + m_used, header.data(), header.size());
    m_used += header.size();
}

// The entry's CRC and uncompressed size keep their default 0, which is right for no data. All
// sizes are known, so the header needs no patch.
Status ZipWriter::complete_pending()
{
    if (!m_pending)
        return {};
    // An entry started without data is completed empty.
    Entry entry = std::move(*m_pending);
    m_pending.reset();
    entry.header_offset = m_base + m_used;
    entry.compressed_size = EMPTY_DEFLATE_STREAM.size();
    KESTRUNE_TRY_VOID(reserve(LOCAL_HEADER_SIZE + entry.name.size() + EMPTY_DEFLATE_STREAM.size()));
    append_local_header(entry);
    std::memcpy(m_buffer.data() + m_used, EMPTY_DEFLATE_STREAM.data(), EMPTY_DEFLATE_STREAM.size());
    m_used += EMPTY_DEFLATE_STREAM.size();
    m_entries.push_back(std::move(entry));
    return {};
}

// The previous entry is completed before the new name is claimed. If the name is then refused,
// nothing is pending, and data sent next fails instead of landing in the wrong entry.
Status ZipWriter::start_file(std::string name, std::uint32_t unix_mode, ZipTimestamp modified)
{
    if (auto completed = complete_pending(); !completed)
        return fail(io_error(completed.error()));
    KESTRUNE_TRY_VOID(register_name(name));
    auto entry = std::make_unique<Entry>();
    entry->flags = has_non_ascii(name) ? FLAG_UTF8_NAME : 0;
    entry->name = std::move(name);
    entry->method = METHOD_DEFLATE;
    entry->external_attributes = unix_mode << 16;
    entry->modified = modified;
    m_pending = std::move(entry);
    return {};
}

Status ZipWriter::announce_size(std::uint64_t size)
{
    if (size <= ZIP_MAX_ENTRY_SIZE || !m_pending)
        return {};
    // Nothing of a pending entry has been written yet, so forgetting it is enough.
    m_names.erase(m_pending->name);
    m_pending.reset();
    return fail(std::string(ZIP_LARGE_FILE_ERROR));
}

// Clears m_pending even when the size is refused, so an entry can be given data only once.
Status ZipWriter::take_pending(Entry& entry, std::uint64_t size)
{
    if (!m_pending)
        return fail("invalid Zip archive: no file entry started");
    entry = std::move(*m_pending);
    m_pending.reset();
    if (size > ZIP_MAX_ENTRY_SIZE) {
        m_names.erase(entry.name);
        return fail(std::string(ZIP_LARGE_FILE_ERROR));
    }
    return {};
}

// Both sizes are known up front, so the header is final at once. Whether `crc` and `size` belong
// to `deflated` is not checked; the caller has to pass matching values.
Status ZipWriter::write_deflated(std::uint32_t crc, std::uint64_t size, std::string_view deflated)
{
    Entry entry;
    // Both sizes must fit the limit, so the larger is checked: 10 bytes deflated to 12 count as
    // 12.
    KESTRUNE_TRY_VOID(take_pending(entry, std::max<std::uint64_t>(size, deflated.size())));
    entry.header_offset = m_base + m_used;
    entry.crc = crc;
    entry.uncompressed_size = size;
    entry.compressed_size = deflated.size();
    Status status = reserve(LOCAL_HEADER_SIZE + entry.name.size());
    if (status) {
        append_local_header(entry);
        status = emit(deflated);
    }
    if (!status) {
        m_names.erase(entry.name);
        return status;
    }
    m_entries.push_back(std::move(entry));
    return {};
}

// Deflates straight into the output buffer, and a file writer flushes as it goes, so the
// compressed form is never held whole. Its length is known only at the end, and by then the header
// may already be in the file, hence the patch.
Status ZipWriter::write_file_data(std::string_view bytes)
{
    Entry entry;
    KESTRUNE_TRY_VOID(take_pending(entry, bytes.size()));
    // Made on first use, so a writer fed only through write_deflated never sets up zlib.
    if (!m_deflater)
        m_deflater = std::make_unique<ZipDeflater>();
    if (!m_deflater->m_state->reset()) {
        m_names.erase(entry.name);
        return fail("Deflate could not be set up");
    }

    entry.header_offset = m_base + m_used;
    entry.crc = zip_crc32(bytes);
    entry.uncompressed_size = bytes.size();
    if (auto room = reserve(LOCAL_HEADER_SIZE + entry.name.size()); !room) {
        m_names.erase(entry.name);
        return room;
    }
    append_local_header(entry);

    z_stream& stream = m_deflater->m_state->stream;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::uint64_t produced = 0;
    int code = Z_OK;
    Status status;
    while (code != Z_STREAM_END) {
        // This may flush or move the buffer, so next_out is worked out anew on each pass.
        if (status = reserve(DEFLATE_ROOM); !status)
            break;
        const std::size_t room = m_buffer.size() - m_used;
        stream.next_out = m_buffer.data() + m_used;
        stream.avail_out = static_cast<uInt>(std::min<std::size_t>(room, MAX_U32));
        code = deflate(&stream, Z_FINISH);
        const std::size_t made = static_cast<std::size_t>(stream.next_out - (m_buffer.data() + m_used));
        m_used += made;
        produced += made;
        if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR) {
            status = fail("Deflate failed");
            break;
        }
        if (!m_memory && m_used >= OUTPUT_BLOCK) {
            if (status = write_out(); !status)
                break;
        }
    }
    if (!status) {
        m_names.erase(entry.name);
        return status;
    }
    // Incompressible data grows a little under Deflate; past the classic size field the entry cannot stay.
    if (produced > ZIP_MAX_ENTRY_SIZE) {
        m_names.erase(entry.name);
        KESTRUNE_TRY_VOID(drop_since(entry.header_offset));
        return fail(std::string(ZIP_LARGE_FILE_ERROR));
    }
    entry.compressed_size = produced;
    std::string size_field;
    put32(size_field, static_cast<std::uint32_t>(produced));
    if (auto patched = patch(entry.header_offset + COMPRESSED_SIZE_FIELD, size_field); !patched) {
        m_names.erase(entry.name);
        return patched;
    }
    m_entries.push_back(std::move(entry));
    return {};
}

// A folder is a header alone: method stored, with CRC and both sizes left at 0 and no data behind
// it.
Status ZipWriter::add_directory(std::string name, std::uint32_t unix_mode, ZipTimestamp modified)
{
    if (auto completed = complete_pending(); !completed)
        return fail(io_error(completed.error()));
    KESTRUNE_TRY_VOID(register_name(name));
    Entry entry;
    entry.flags = has_non_ascii(name) ? FLAG_UTF8_NAME : 0;
    entry.name = std::move(name);
    entry.method = METHOD_STORED;
    entry.external_attributes = unix_mode << 16;
    entry.modified = modified;
    entry.header_offset = m_base + m_used;
    if (auto room = reserve(LOCAL_HEADER_SIZE + entry.name.size()); !room) {
        m_names.erase(entry.name);
        return fail(io_error(room.error()));
    }
    append_local_header(entry);
    m_entries.push_back(std::move(entry));
    if (!m_memory && m_used >= OUTPUT_BLOCK) {
        if (auto written = write_out(); !written)
            return fail(io_error(written.error()));
    }
    return {};
}

// Errors are kept in `status` instead of being returned at once, so the descriptor is closed after
// a failure too.
Status ZipWriter::finish()
{
    if (m_finished)
        return {};
    Status status = complete_pending();

    const std::uint64_t directory_offset = m_base + m_used;
    std::string directory;
    for (const Entry& entry : m_entries) {
        const bool far = entry.header_offset >= MAX_U32;
        std::uint16_t version = entry.method == METHOD_DEFLATE ? VERSION_DEFLATE : VERSION_STORED;
        if (far)
            version = VERSION_ZIP64;
        put32(directory, CENTRAL_HEADER_SIGNATURE);
        put16(directory, VERSION_MADE_BY);
        put16(directory, version);
        put16(directory, entry.flags);
        put16(directory, entry.method);
        put16(directory, entry.modified.dos_time);
        put16(directory, entry.modified.dos_date);
        put32(directory, entry.crc);
        put32(directory, static_cast<std::uint32_t>(entry.compressed_size));
        put32(directory, static_cast<std::uint32_t>(entry.uncompressed_size));
        put16(directory, static_cast<std::uint32_t>(entry.name.size()));
        // Tag (2), length (2) and offset (8) make 12 bytes, which must match what is appended
        // after the name.
        put16(directory, far ? 12 : 0); // extra field length
        put16(directory, 0); // comment length
        put16(directory, 0); // disk number
        put16(directory, 0); // internal attributes
        put32(directory, entry.external_attributes);
        put32(directory, clamp32(entry.header_offset));
        directory += entry.name;
        if (far) {
            // Zip64 extended information holding only the header offset: the sizes fit their fields.
            put16(directory, 0x0001);
            put16(directory, 8);
            put64(directory, entry.header_offset);
        }
        if (directory.size() >= OUTPUT_BLOCK && status) {
            status = emit(directory);
            directory.clear();
        }
    }
    if (status)
        status = emit(directory);

    // A difference of two offsets also counts the directory blocks already emitted in the loop,
    // which `directory` no longer holds.
    const std::uint64_t directory_end = m_base + m_used;
    const std::uint64_t directory_size = directory_end - directory_offset;
    const std::uint64_t count = m_entries.size();
    std::string end;
    // The limits themselves already need Zip64, since all ones is the mark for it: 65535 entries
    // do, 65534 do not.
    if (count >= MAX_U16 || directory_size >= MAX_U32 || directory_offset >= MAX_U32) {
        put32(end, ZIP64_END_SIGNATURE);
        // 2 + 2 + 4 + 4 + 4 * 8 = 44, without the signature and this length field.
        put64(end, 44); // size of the rest of this record
        put16(end, VERSION_MADE_BY);
        put16(end, VERSION_ZIP64);
        put32(end, 0); // this disk
        put32(end, 0); // disk of the central directory
        put64(end, count);
        put64(end, count);
        put64(end, directory_size);
        put64(end, directory_offset);
        put32(end, ZIP64_LOCATOR_SIGNATURE);
        put32(end, 0); // disk of the Zip64 end record
        put64(end, directory_end);
        put32(end, 1); // number of disks
    }
    put32(end, END_SIGNATURE);
    put16(end, 0);
    put16(end, 0);
    put16(end, static_cast<std::uint32_t>(std::min<std::uint64_t>(count, MAX_U16)));
    put16(end, static_cast<std::uint32_t>(std::min<std::uint64_t>(count, MAX_U16)));
    put32(end, clamp32(directory_size));
    put32(end, clamp32(directory_offset));
    put16(end, 0); // comment length
    if (status)
        status = emit(end);
    if (status)
        status = write_out();
    // Set after a failure as well: the descriptor is closed next, so nothing more can be added.
    m_finished = true;
    if (m_fd >= 0) {
        // m_fd becomes -1 whatever close returns, so the destructor does not close it again. close
        // can report a late write error, but an earlier error takes precedence.
        if (::close(std::exchange(m_fd, -1)) != 0 && status)
            status = fail(last_os_error_text());
    }
    if (!status)
        return fail(io_error(status.error()));
    return {};
}

} // namespace kestrune
