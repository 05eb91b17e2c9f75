#include "knowledge/index_file.hpp"

#include "core/os_error.hpp"
#include "knowledge/index_parser.hpp"
#include "knowledge/index_pieces.hpp"
#include "knowledge/workers.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <new>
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

    // The entries of one piece of the file, as its thread read them.
    struct ParsedPiece {
        std::vector<float> floats;
        std::vector<std::uint32_t> dims;
        std::string chars;
        std::vector<std::size_t> text_ends;
        std::vector<std::string> sources;
        std::vector<std::uint32_t> source_of;
        std::vector<std::uint64_t> mtimes;
        std::unordered_set<std::string> retry;
        bool ok = false;

        void clear()
        {
            floats.clear();
            dims.clear();
            chars.clear();
            text_ends.clear();
            sources.clear();
            source_of.clear();
            mtimes.clear();
            retry.clear();
            ok = false;
        }

        void add(std::span<const float> vector, std::string_view text, std::string_view source, std::uint64_t mtime)
        {
            floats.insert(floats.end(), vector.begin(), vector.end());
            dims.push_back(static_cast<std::uint32_t>(vector.size()));
            chars.append(text);
            text_ends.push_back(chars.size());
            if (sources.empty() || sources.back() != source)
                sources.emplace_back(source);
            source_of.push_back(static_cast<std::uint32_t>(sources.size() - 1));
            mtimes.push_back(mtime);
        }

        void move_into(RagIndexBuilder& builder) const
        {
            const float* vector = floats.data();
            std::size_t text_start = 0;
            for (std::size_t i = 0; i < dims.size(); ++i) {
                builder.add(std::span<const float>(vector, dims[i]),
                    std::string_view(chars).substr(text_start, text_ends[i] - text_start), sources[source_of[i]],
                    mtimes[i]);
                vector += dims[i];
                text_start = text_ends[i];
            }
        }
    };

    // Where our own writer puts one entry after another; inside a string the quotation mark would be escaped, so
    // the text can only stand between two entries or inside the value of a key an entry does not have. A piece
    // cut at such a place does not read as a whole run of entries, and the file is then read in one piece.
    constexpr std::string_view BOUNDARY = R"(},{"vector":[)";
    constexpr std::string_view FIRST_ENTRY = R"([{"vector":[)";

} // namespace

std::shared_ptr<const RagIndex> index_detail::read_index_in_pieces(int fd, std::size_t file_bytes, std::size_t threads)
{
    const std::size_t piece_bytes = piece_bytes_for(file_bytes);
    // More pieces than threads in a round, so that a thread held up by the machine's other work leaves its
    // share to the others rather than holding up the round.
    const std::size_t round_pieces = threads * PIECES_PER_THREAD;
    std::vector<char> buffer((round_pieces + 2) * piece_bytes);
    std::size_t begin = 0;
    std::size_t end = 0;
    bool eof = false;
    auto fill = [&](std::size_t want) -> bool {
        if (begin > 0) {
            std::memmove(buffer.data(), buffer.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        if (buffer.size() < want)
            buffer.resize(want);
        while (!eof && end < want) {
            const ssize_t got = ::read(fd, buffer.data() + end, buffer.size() - end);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            if (got == 0)
                eof = true;
            end += static_cast<std::size_t>(got);
        }
        return true;
    };

    if (!fill(FIRST_ENTRY.size()) || end < FIRST_ENTRY.size()
        || std::string_view(buffer.data(), FIRST_ENTRY.size()) != FIRST_ENTRY)
        return nullptr;
    begin = 1;

    // Pieces of one round are read by the helpers while this thread merges the previous round's entries
    // into the index and reads the file on.
    struct Round {
        std::vector<std::pair<std::size_t, std::size_t>> pieces;
        std::vector<ParsedPiece> parsed;
        bool last = false;
    };
    Round rounds[2];
    rounds[0].parsed.resize(round_pieces);
    rounds[1].parsed.resize(round_pieces);
    std::size_t want = (round_pieces + 1) * piece_bytes;

    // Cuts the next round out of the buffered text; false when the file cannot be read.
    auto prepare = [&](Round& round) -> bool {
        for (;;) {
            if (!fill(want))
                return false;
            round.pieces.clear();
            std::size_t start = begin;
            while (round.pieces.size() < round_pieces && start + piece_bytes < end) {
                const char* from = buffer.data() + start + piece_bytes;
                const void* found = ::memmem(
                    from, static_cast<std::size_t>(buffer.data() + end - from), BOUNDARY.data(), BOUNDARY.size());
                if (found == nullptr)
                    break;
                const std::size_t split = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.data()) + 2;
                round.pieces.emplace_back(start, split - 1); // the comma between the entries belongs to neither
                start = split;
            }
            round.last = false;
            if (eof && round.pieces.size() < round_pieces) {
                round.pieces.emplace_back(start, end);
                round.last = true;
            } else if (round.pieces.empty()) {
                want *= 2; // one entry longer than the buffer
                continue;
            }
            begin = start;
            return true;
        }
    };
    Workers workers(threads);
    auto launch = [&](Round& round) {
        workers.start(round.pieces.size(), [&round, &buffer](std::size_t i) {
            ParsedPiece& piece = round.parsed[i];
            piece.clear();
            try {
                const auto [first, last] = round.pieces[i];
                Input in(std::string_view(buffer.data() + first, last - first));
                IndexParser<ParsedPiece> parser(in);
                piece.ok = parser.parse_entries(piece, round.last && i + 1 == round.pieces.size());
                piece.retry = parser.retry_sources();
            } catch (...) {
                piece.ok = false;
            }
        });
    };

    RagIndexBuilder builder;
    reserve_for(builder, file_bytes);
    std::unordered_set<std::string> retry;
    if (!prepare(rounds[0]))
        return nullptr;
    launch(rounds[0]);
    for (std::size_t r = 0;; ++r) {
        Round& done = rounds[r % 2];
        workers.wait();
        for (std::size_t i = 0; i < done.pieces.size(); ++i)
            if (!done.parsed[i].ok)
                return nullptr;
        // The text of the finished round is no longer needed: the buffer takes the next one.
        if (!done.last) {
            if (!prepare(rounds[(r + 1) % 2]))
                return nullptr;
            launch(rounds[(r + 1) % 2]);
        }
        for (std::size_t i = 0; i < done.pieces.size(); ++i) {
            done.parsed[i].move_into(builder);
            retry.insert(done.parsed[i].retry.begin(), done.parsed[i].retry.end());
        }
        if (done.last)
            break;
    }
    mark_retries(builder, retry);
    return builder.finish();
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
        const std::size_t threads = reading_threads();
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
