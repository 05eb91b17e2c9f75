/*
 * Serialises a RagIndex as one JSON array and passes the text to a sink in pieces, so the sink may
 * be a file or a string. write_index estimates how many entries fill a piece, then formats them
 * through append_entry, either on this thread or on helper threads for a large index. Pieces reach
 * the sink in entry order on both paths, so the output is the same however many threads run.
 */
#include "knowledge/index_file.hpp"

#include "core/float_text.hpp"
#include "core/json_string.hpp"
#include "knowledge/index_pieces.hpp"
#include "knowledge/workers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace kestrune {

using namespace index_detail;

namespace {

    // Appends "," and the entry, unless its vector is not finite (such an entry could not be read back).
    void append_entry(std::string& out, const RagIndex& index, std::size_t i, std::vector<float>& vector)
    {
        // The vector is the caller's scratch buffer, reused from entry to entry; each thread needs
        // its own.
        vector.resize(index.dimensions(i));
        index.copy_vector(i, vector.data());
        if (!std::all_of(vector.begin(), vector.end(), [](float v) { return std::isfinite(v); }))
            return;
        out += R"(,{"vector":[)";
        const std::size_t at = out.size();
        // Reserves the longest form of every number plus a comma, so the loop can write through a
        // raw pointer; the resize after it cuts off what was not used.
        out.resize(at + vector.size() * (SHORTEST_FLOAT32_MAX_CHARS + 1));
        char* p = out.data() + at;
        for (std::size_t k = 0; k < vector.size(); ++k) {
            if (k > 0)
                *p++ = ',';
            p = format_shortest(vector[k], p);
        }
        out.resize(static_cast<std::size_t>(p - out.data()));
        out += R"(],"text":)";
        append_json_string(out, index.text(i));
        out += R"(,"source":)";
        append_json_string(out, index.source(i));
        out += R"(,"mtime":)";
        // A 64-bit integer takes at most 20 characters, so to_chars cannot run out of room here.
        char digits[24];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, index.mtime(i)).ptr);
        out += '}';
    }

} // namespace

Status write_index(const RagIndex& index, const FileSink& sink)
{
    // Each piece starts every entry with a comma; the first one written opens the array instead.
    bool first = true;
    auto emit = [&](std::string& piece) -> Status {
        // A piece is empty when all its entries were skipped or its range lies past the end. It
        // must not use up the opening bracket.
        if (piece.empty())
            return {};
        if (first) {
            piece[0] = '[';
            first = false;
        }
        return sink(piece);
    };
    const std::size_t n = index.size();
    // A size estimate from the first entry alone: 768 dimensions and 500 bytes of text give 768 *
    // 12 + 500 + 100 = 9816. The 1 for an empty index keeps the next division valid.
    const std::size_t entry_bytes = n == 0 ? 1 : index.dimensions(0) * 12 + index.text(0).size() + 100;
    // At least one entry per piece, or the loops below would not advance.
    const std::size_t per_piece = std::max<std::size_t>(1, piece_bytes_for(n * entry_bytes) / entry_bytes);
    const std::size_t threads = writing_threads();

    if (threads == 1 || n * entry_bytes < PARALLEL_MIN_BYTES) {
        std::string piece;
        std::vector<float> vector;
        for (std::size_t i = 0; i < n; i += per_piece) {
            piece.clear();
            for (std::size_t j = i; j < std::min(n, i + per_piece); ++j)
                append_entry(piece, index, j, vector);
            KESTRUNE_TRY_VOID(emit(piece));
        }
    } else {
        // The helpers format one round of pieces while this thread hands the previous round to the sink.
        Workers workers(threads);
        // Even rounds use the first set and odd rounds the second, so helpers never write a buffer
        // that the sink is reading.
        std::vector<std::string> pieces[2] = { std::vector<std::string>(threads), std::vector<std::string>(threads) };
        std::vector<std::vector<float>> vectors(threads);
        const std::size_t round_entries = threads * per_piece;
        auto launch = [&](std::size_t round) {
            workers.start(threads, [&, round](std::size_t t) {
                std::string& piece = pieces[round % 2][t];
                piece.clear();
                // With 4 threads and 10 entries per piece, thread 2 in round 1 starts at 1 * 40 +
                // 2 * 10 = 60. In the last round a start beyond n leaves the piece empty.
                const std::size_t first_entry = round * round_entries + t * per_piece;
                for (std::size_t j = first_entry; j < std::min(n, first_entry + per_piece); ++j)
                    append_entry(piece, index, j, vectors[t]);
            });
        };
        // Rounds up: 95 entries at 40 per round give (95 + 39) / 40 = 3 rounds.
        const std::size_t rounds = (n + round_entries - 1) / round_entries;
        launch(0);
        for (std::size_t round = 0; round < rounds; ++round) {
            // This round must be complete before its pieces are emitted and before the helpers are
            // given the next one.
            workers.wait();
            if (round + 1 < rounds)
                launch(round + 1);
            for (std::string& piece : pieces[round % 2]) {
                if (Status s = emit(piece); !s) {
                    // The helpers may still be formatting the next round into these local buffers,
                    // so they must finish before the return destroys them.
                    workers.wait();
                    return s;
                }
            }
        }
    }
    // Nothing was emitted, so no bracket was opened and the whole array is written at once.
    if (first)
        return sink("[]");
    return sink("]");
}

std::string write_index_text(const RagIndex& index)
{
    std::string text;
    // This sink never fails, which is why the status of write_index can be dropped.
    const FileSink sink = [&text](std::string_view bytes) -> Status {
        text.append(bytes);
        return {};
    };
    (void)write_index(index, sink);
    return text;
}

Status write_index_file(const std::filesystem::path& path, const RagIndex& index)
{
    return write_file_atomic_streamed(path, [&index](const FileSink& sink) { return write_index(index, sink); });
}

} // namespace kestrune
