#include "knowledge/index_file.hpp"

#include "core/os_error.hpp"
#include "knowledge/index_parser.hpp"
#include "knowledge/index_pieces.hpp"
#include "knowledge/mapped_array.hpp"
#include "knowledge/workers.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <malloc.h>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_set>

namespace kestrune {

using namespace index_detail;

namespace {

    constexpr std::string_view INVALID_INDEX = "invalid index file";

    void mark_retries(RagIndexBuilder& builder, const std::unordered_set<std::string>& retry)
    {
        if (retry.empty())
            return;
        for (std::size_t i = 0; i < builder.size(); ++i)
            if (retry.contains(builder.source(i)))
                builder.set_mtime(i, MTIME_RETRY);
    }

    // Our own files hold about eleven bytes per component; the hint only saves moving pages later.
    void reserve_for(RagIndexBuilder& builder, std::size_t file_bytes)
    {
        builder.reserve(0, file_bytes / 11, 0);
    }

    Result<std::shared_ptr<const RagIndex>> parse_sequential(Input& in, std::size_t size_hint)
    {
        RagIndexBuilder builder;
        reserve_for(builder, size_hint);
        IndexParser<RagIndexBuilder> parser(in);
        const bool ok = parser.parse_document(builder);
        if (!in.io_error().empty())
            return fail(in.io_error());
        if (!ok)
            return fail(std::string(INVALID_INDEX));
        mark_retries(builder, parser.retry_sources());
        return builder.finish();
    }

    // Where our own writer puts one entry after another; inside a string the quotation mark would be escaped, so
    // the text can only stand between two entries or inside the value of a key an entry does not have. A piece
    // cut at such a place does not read as a whole run of entries, and the file is then read in one piece.
    constexpr std::string_view BOUNDARY = R"(},{"vector":[)";
    constexpr std::string_view FIRST_ENTRY = R"([{"vector":[)";
    constexpr std::string_view ENTRY_START = FIRST_ENTRY.substr(1);
    constexpr std::string_view TEXT_KEY = R"(,"text":")";

    // What a thread works with: the text of its piece of the moment (read in for the counting and again for the
    // parsing, so the file's text is never held whole) and the block of vectors it is staging. Memory of its own,
    // given back when the reading ends, where the thread's heap would keep it.
    struct Workspace {
        MappedArray<char> text;
        MappedArray<float> staged;
    };

    // One workspace for each thread.
    class Workspaces {
    public:
        explicit Workspaces(std::size_t count)
            : m_spaces(count)
        {
            for (std::size_t i = 0; i < count; ++i)
                m_free.push_back(i);
        }

        // Runs work(workspace), which must not throw, with a workspace no other thread is using.
        template <class Work> void with_workspace(Work&& work)
        {
            std::size_t i = 0;
            {
                std::lock_guard lock(m_mutex);
                i = m_free.back();
                m_free.pop_back();
            }
            work(m_spaces[i]);
            std::lock_guard lock(m_mutex);
            m_free.push_back(i);
        }

    private:
        std::mutex m_mutex;
        std::vector<Workspace> m_spaces;
        std::vector<std::size_t> m_free;
    };

    // Reads bytes [first, last) of the file into `buffer`; nothing when they cannot all be read.
    std::optional<std::string_view> read_range(int fd, MappedArray<char>& buffer, std::size_t first, std::size_t last)
    {
        const std::size_t bytes = last - first;
        if (buffer.size() < bytes)
            buffer.grow(bytes - buffer.size());
        for (std::size_t got = 0; got < bytes;) {
            const ssize_t n = ::pread(fd, buffer.data() + got, bytes - got, static_cast<off_t>(first + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return std::nullopt;
            got += static_cast<std::size_t>(n);
        }
        return std::string_view(buffer.data(), bytes);
    }

    // How many times `c` occurs in [p, e), sixteen bytes at a step.
    std::size_t count_byte(const char* p, const char* e, char c)
    {
        typedef unsigned char Bytes __attribute__((vector_size(16)));
        Bytes wanted;
        std::memset(&wanted, c, sizeof wanted);
        std::size_t count = 0;
        while (e - p >= 16) {
            // A lane counts up to 255 matches before the lanes are added up.
            Bytes lanes {};
            for (int step = 0; step < 255 && e - p >= 16; ++step, p += 16) {
                Bytes chunk;
                std::memcpy(&chunk, p, sizeof chunk);
                lanes -= reinterpret_cast<Bytes>(chunk == wanted); // a match compares as all ones, that is -1
            }
            for (int k = 0; k < 16; ++k)
                count += lanes[k];
        }
        for (; p < e; ++p)
            count += *p == c ? 1U : 0U;
        return count;
    }

    bool hex_value(const char* p, unsigned& value)
    {
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = p[i];
            const int digit = c >= '0' && c <= '9' ? c - '0'
                : c >= 'a' && c <= 'f'             ? c - 'a' + 10
                : c >= 'A' && c <= 'F'             ? c - 'A' + 10
                                                   : -1;
            if (digit < 0)
                return false;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        return true;
    }

    // The length of a string's text once decoded, from just after its opening quote to `end`; moves `p` past the
    // closing quote. False for what the reading would refuse anyway.
    bool decoded_length(const char*& p, const char* end, std::size_t& length)
    {
        length = 0;
        const auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        while (quote != nullptr) {
            const auto* escape = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(quote - p)));
            if (escape == nullptr) {
                length += static_cast<std::size_t>(quote - p);
                p = quote + 1;
                return true;
            }
            length += static_cast<std::size_t>(escape - p);
            if (end - escape >= 2 && escape[1] != 'u') {
                length += 1;
                p = escape + 2;
            } else {
                unsigned code = 0;
                if (end - escape < 6 || !hex_value(escape + 2, code))
                    return false;
                p = escape + 6;
                if (code >= 0xD800 && code < 0xDC00) { // the first of two escapes for one character
                    if (end - p < 6 || p[0] != '\\' || p[1] != 'u')
                        return false;
                    p += 6;
                    length += 4;
                } else {
                    length += code < 0x80 ? 1 : code < 0x800 ? 2 : 3;
                }
            }
            if (p > quote) // the quotation mark was escaped
                quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        }
        return false;
    }

    // One piece of the file: a run of whole entries.
    struct Piece {
        std::size_t first = 0; // its text in the file
        std::size_t last = 0;
        std::vector<std::uint32_t> dims; // its entries' vector lengths, as counted
        std::size_t text_bytes = 0; // its entries' texts, decoded, as counted
        std::size_t entry = 0; // its first entry in the index
        std::size_t text_offset = 0; // where its texts start in the index
        std::vector<std::string> sources; // its entries' sources, consecutive equal ones once
        std::vector<std::size_t> dropped; // its entries whose vectors could not be kept
        std::unordered_set<std::string> retry;
        bool ok = false;
    };

    // Counts a piece's entries as our writer lays them out, without reading the numbers: a vector's length is one
    // more than the commas between its brackets, and the text follows it. False when the piece is laid out
    // otherwise. Only a guide: the reading of the piece checks every count.
    bool count_entries(const char* p, const char* end, Piece& piece)
    {
        for (;;) {
            if (static_cast<std::size_t>(end - p) < ENTRY_START.size()
                || std::memcmp(p, ENTRY_START.data(), ENTRY_START.size()) != 0)
                return false;
            const char* first = p + ENTRY_START.size();
            const auto* close
                = static_cast<const char*>(std::memchr(first, ']', static_cast<std::size_t>(end - first)));
            if (close == nullptr)
                return false;
            piece.dims.push_back(static_cast<std::uint32_t>(close == first ? 0 : count_byte(first, close, ',') + 1));
            p = close + 1;
            std::size_t text_bytes = 0;
            if (static_cast<std::size_t>(end - p) < TEXT_KEY.size()
                || std::memcmp(p, TEXT_KEY.data(), TEXT_KEY.size()) != 0)
                return false;
            p += TEXT_KEY.size();
            if (!decoded_length(p, end, text_bytes))
                return false;
            piece.text_bytes += text_bytes;
            const void* next = ::memmem(p, static_cast<std::size_t>(end - p), BOUNDARY.data(), BOUNDARY.size());
            if (next == nullptr)
                return true;
            p = static_cast<const char*>(next) + 2;
        }
    }

    // Writes a piece's entries into their places in the index, as counted; refuses an entry that is not there.
    class PlacingSink {
    public:
        PlacingSink(RagIndexSlots& slots, Piece& piece, MappedArray<float>& staged)
            : m_slots(slots)
            , m_piece(piece)
            , m_staged(staged)
            , m_next(piece.entry)
            , m_end(piece.entry + piece.dims.size())
            , m_text_at(piece.text_offset)
            , m_text_end(piece.text_offset + piece.text_bytes)
        {
        }

        bool add(std::span<const float> vector, std::string_view text, std::string_view source, std::uint64_t mtime)
        {
            const std::size_t i = m_next;
            if (i == m_end || vector.size() != m_slots.dimensions(i) || text.size() > m_text_end - m_text_at)
                return false;
            if (m_piece.sources.empty() || m_piece.sources.back() != source)
                m_piece.sources.emplace_back(source);
            if (m_slots.interleaved(i))
                stage(i, vector.data());
            m_slots.set_entry(
                i, vector, m_text_at, text, static_cast<std::uint32_t>(m_piece.sources.size() - 1), mtime);
            m_text_at += text.size();
            ++m_next;
            return true;
        }

        // The entry keeps its place until the end, and its lane of a staged block goes unwritten.
        bool drop(std::string_view text)
        {
            const std::size_t i = m_next;
            if (i == m_end || text.size() > m_text_end - m_text_at)
                return false;
            if (m_slots.interleaved(i))
                stage(i, nullptr);
            m_text_at += text.size();
            m_piece.dropped.push_back(i);
            ++m_next;
            return true;
        }

        // True when every entry counted was there.
        bool finish()
        {
            write_staged();
            return m_next == m_end && m_text_at == m_text_end;
        }

    private:
        // Stages entry i's vector of dimensions(i) components (none given: the lane is only kept).
        void stage(std::size_t i, const float* vector)
        {
            constexpr std::size_t LANES = RagIndexSlots::LANES;
            if (m_staged_count > 0 && i / LANES != m_staged_first / LANES)
                write_staged();
            const std::size_t dims = m_slots.dimensions(i);
            if (m_staged_count == 0) {
                m_staged_first = i;
                if (m_staged.size() < dims * LANES)
                    m_staged.grow(dims * LANES - m_staged.size());
            }
            if (vector != nullptr) {
                float* lane = m_staged.data() + i % LANES;
                for (std::size_t k = 0; k < dims; ++k)
                    lane[k * LANES] = vector[k];
            }
            ++m_staged_count;
        }

        void write_staged()
        {
            if (m_staged_count > 0)
                m_slots.write_lanes(m_staged_first, m_staged_count, m_staged.data());
            m_staged_count = 0;
        }

        RagIndexSlots& m_slots;
        Piece& m_piece;
        MappedArray<float>& m_staged;
        std::size_t m_next;
        std::size_t m_end;
        std::size_t m_text_at;
        std::size_t m_text_end;
        std::size_t m_staged_first = 0;
        std::size_t m_staged_count = 0;
    };

    // The index without the entries left out, and their files' other entries marked for embedding again. Only
    // files with vectors that could not be kept come here, so this copy is rare.
    std::shared_ptr<const RagIndex> without_dropped(
        const RagIndex& index, const std::vector<Piece>& pieces, const std::unordered_set<std::string>& retry)
    {
        std::vector<bool> dropped(index.size());
        for (const Piece& piece : pieces)
            for (std::size_t i : piece.dropped)
                dropped[i] = true;
        RagIndexBuilder builder;
        for (std::size_t i = 0; i < index.size(); ++i)
            if (!dropped[i])
                builder.add_from(index, i);
        mark_retries(builder, retry);
        return builder.finish();
    }

} // namespace

std::shared_ptr<const RagIndex> index_detail::read_index_in_pieces(int fd, std::size_t file_bytes, std::size_t threads)
{
    if (file_bytes < FIRST_ENTRY.size())
        return nullptr;
    threads = std::max<std::size_t>(threads, 1);
    Workspaces workspaces(threads);
    bool laid_out_by_us = false;
    workspaces.with_workspace(
        [&](Workspace& space) { laid_out_by_us = read_range(fd, space.text, 0, FIRST_ENTRY.size()) == FIRST_ENTRY; });
    if (!laid_out_by_us)
        return nullptr;
    Workers workers(threads - 1); // the calling thread is the last of them

    // Cuts: the first boundary between entries at or after each multiple of the piece size, each looked for by a
    // thread of its own within one piece's length (a stretch without one joins the pieces around it).
    const std::size_t piece_bytes = piece_bytes_for(file_bytes);
    const std::size_t windows = (file_bytes + piece_bytes - 1) / piece_bytes;
    constexpr std::size_t NO_CUT = std::numeric_limits<std::size_t>::max();
    constexpr std::size_t UNREAD = NO_CUT - 1;
    constexpr std::size_t SEARCH_STEP = 16 << 10; // a boundary is usually found within one entry
    std::vector<std::size_t> cuts(windows - 1, NO_CUT);
    workers.run(cuts.size(), [&](std::size_t w) {
        const std::size_t from = (w + 1) * piece_bytes;
        const std::size_t to = std::min(file_bytes, from + piece_bytes + BOUNDARY.size() - 1);
        workspaces.with_workspace([&](Workspace& space) {
            for (std::size_t at = from; at < to;) {
                const std::size_t until = std::min(to, at + SEARCH_STEP);
                std::optional<std::string_view> text;
                try {
                    text = read_range(fd, space.text, at, until);
                } catch (...) {
                }
                if (!text) {
                    cuts[w] = UNREAD;
                    return;
                }
                const void* found = ::memmem(text->data(), text->size(), BOUNDARY.data(), BOUNDARY.size());
                if (found != nullptr) {
                    cuts[w] = at + static_cast<std::size_t>(static_cast<const char*>(found) - text->data());
                    return;
                }
                if (until == to)
                    return;
                at = until - (BOUNDARY.size() - 1); // a boundary across the step's end
            }
        });
    });
    if (std::find(cuts.begin(), cuts.end(), UNREAD) != cuts.end())
        return nullptr;
    std::vector<Piece> pieces;
    std::size_t start = 1;
    for (std::size_t cut : cuts) {
        if (cut == NO_CUT)
            continue;
        pieces.emplace_back();
        pieces.back().first = start;
        pieces.back().last = cut + 1; // the comma between the entries belongs to neither
        start = cut + 2;
    }
    pieces.emplace_back();
    pieces.back().first = start;
    pieces.back().last = file_bytes;

    // Both passes read each piece's text on the workers into a workspace of their own; `read` answers whether the
    // piece read whole. A piece that cannot be read, or whose reading throws, is not ok.
    auto read_pieces = [&](auto&& read) {
        workers.run(pieces.size(), [&](std::size_t i) {
            Piece& piece = pieces[i];
            piece.ok = false;
            workspaces.with_workspace([&](Workspace& space) {
                try {
                    const auto text = read_range(fd, space.text, piece.first, piece.last);
                    piece.ok = text && read(i, *text, space);
                } catch (...) {
                    piece.ok = false;
                }
            });
        });
    };

    // First the entries are counted, so that the index's storage is laid out once at its exact size; then every
    // piece is read straight into its place.
    read_pieces([&](std::size_t i, const auto& text, Workspace&) {
        return count_entries(text.data(), text.data() + text.size(), pieces[i]);
    });
    std::vector<std::uint32_t> dims;
    std::size_t text_bytes = 0;
    for (Piece& piece : pieces) {
        if (!piece.ok)
            return nullptr;
        piece.entry = dims.size();
        piece.text_offset = text_bytes;
        dims.insert(dims.end(), piece.dims.begin(), piece.dims.end());
        text_bytes += piece.text_bytes;
    }
    RagIndexSlots slots(dims, text_bytes);
    dims = {};

    read_pieces([&](std::size_t i, const auto& text, Workspace& space) {
        Piece& piece = pieces[i];
        Input in(text);
        IndexParser<PlacingSink> parser(in);
        PlacingSink sink(slots, piece, space.staged);
        const bool read = parser.parse_entries(sink, i + 1 == pieces.size());
        piece.retry = parser.retry_sources();
        return sink.finish() && read;
    });

    // Each piece's sources go after those of the pieces before it.
    std::vector<std::string>& sources = slots.sources();
    bool dropped = false;
    std::unordered_set<std::string> retry;
    for (Piece& piece : pieces) {
        if (!piece.ok)
            return nullptr;
        // Consecutive entries of one file share one source, also across pieces.
        const bool continues = !sources.empty() && !piece.sources.empty() && piece.sources.front() == sources.back();
        const auto base = static_cast<std::uint32_t>(sources.size() - (continues ? 1 : 0));
        // Copied, so that the index's strings live on this thread's heap rather than holding the helpers' heaps.
        sources.insert(sources.end(), piece.sources.begin() + (continues ? 1 : 0), piece.sources.end());
        piece.sources = {};
        for (std::size_t e = piece.entry; e < piece.entry + piece.dims.size(); ++e)
            slots.shift_source(e, base);
        dropped = dropped || !piece.dropped.empty();
        retry.insert(piece.retry.begin(), piece.retry.end());
    }
    std::shared_ptr<const RagIndex> index = slots.finish();
    return dropped ? without_dropped(*index, pieces, retry) : index;
}

Result<std::shared_ptr<const RagIndex>> parse_index_text(std::string_view text)
{
    try {
        Input in(text);
        return parse_sequential(in, text.size());
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    }
}

Result<std::shared_ptr<const RagIndex>> read_index_file(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(last_os_error_text());
    struct stat st { };
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        return fail(os_error_text(error));
    }
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const auto file_bytes = static_cast<std::size_t>(st.st_size);
    Result<std::shared_ptr<const RagIndex>> index = fail(std::string(INVALID_INDEX));
    try {
        const std::size_t threads = reading_threads(file_bytes);
        std::shared_ptr<const RagIndex> fast;
        if (threads > 1 && file_bytes >= PARALLEL_MIN_BYTES) {
            fast = read_index_in_pieces(fd, file_bytes, threads);
            if (!fast)
                (void)::lseek(fd, 0, SEEK_SET);
        }
        if (fast) {
            index = std::move(fast);
            // The helpers' pieces were freed into their threads' own heaps, which keep the pages; hand them back
            // so the loaded index is what stays resident.
            (void)::malloc_trim(0);
        } else {
            Input in(fd);
            index = parse_sequential(in, file_bytes);
        }
    } catch (const std::bad_alloc&) {
        index = fail("out of memory");
    } catch (const std::system_error& e) {
        index = fail(e.what()); // no thread could be started
    }
    ::close(fd);
    return index;
}

} // namespace kestrune
