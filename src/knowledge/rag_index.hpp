#pragma once

#include "knowledge/mapped_array.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// One indexed chunk of a document in the knowledge folder.
struct RagEntry {
    std::vector<float> vector; // the chunk's embedding
    std::string text; // the chunk
    std::string source; // path of the file it came from, as text
    std::uint64_t mtime = 0; // that file's modification time, whole seconds since 1970

    friend bool operator==(const RagEntry&, const RagEntry&) = default;
};

// The modification time given to the entries of a file some of whose chunks could not be embedded. No file
// has it, so the next indexing run sees the file as changed and embeds it again.
inline constexpr std::uint64_t MTIME_RETRY = std::numeric_limits<std::uint64_t>::max();

// A 64-bit float narrowed to 32 bits; magnitudes beyond the 32-bit range become an infinity of their sign.
inline float narrow_to_float(double value)
{
    constexpr float INF = std::numeric_limits<float>::infinity();
    if (value >= 0x1.ffffffp127)
        return INF;
    if (value <= -0x1.ffffffp127)
        return -INF;
    return static_cast<float>(value);
}

// One entry's score in a search.
struct ScoredHit {
    float score = 0;
    std::size_t index = 0;
};

// Cosine similarity of a query vector and an entry vector in 32-bit arithmetic: every product rounded before it
// is added, every sum taken in index order from 0. Vectors of different lengths, an empty query and a vector
// of length zero score 0.
float cosine_similarity(std::span<const float> query, std::span<const float> entry);

// The register widths, in floats, of the scoring loops this processor can run, widest first; searches use the
// widest. Every width gives the same scores, bit for bit.
std::vector<std::size_t> scoring_widths();

// An immutable index: the list of entries that searches read. It is published whole and never edited, so a
// search holds a reference to it instead of copying it.
//
// Vectors live in one contiguous float array. Entries are grouped in blocks of LANES consecutive entries; when
// every vector of a block has the same length, the block stores component k of its entries side by side
// (k * LANES + lane), so one pass over the block scores all its entries at once with each entry's own sum still
// taken in index order. Blocks of mixed lengths store each vector whole.
class RagIndex {
public:
    static constexpr std::size_t LANES = 16;

    std::size_t size() const { return m_rows.size(); }
    bool empty() const { return m_rows.empty(); }

    std::string_view text(std::size_t i) const;
    const std::string& source(std::size_t i) const { return m_sources[m_rows[i].source]; }
    std::uint64_t mtime(std::size_t i) const { return m_rows[i].mtime; }
    std::size_t dimensions(std::size_t i) const { return m_rows[i].dims; }
    float component(std::size_t i, std::size_t k) const { return m_floats[m_rows[i].vector_offset + k * stride(i)]; }
    // Copies entry i's vector to `out`, which has room for dimensions(i) values.
    void copy_vector(std::size_t i, float* out) const;
    std::vector<float> vector(std::size_t i) const;
    RagEntry entry(std::size_t i) const;
    std::vector<RagEntry> to_entries() const;

    // Memory the loaded index occupies: vectors, texts, sources and per-entry records.
    std::size_t memory_bytes() const;

    // cosine_similarity(query, entry i) for every entry, in entry order; `scores` has size() elements.
    void score(std::span<const float> query, std::span<float> scores) const;

    // score() with the scoring loop of one register width from scoring_widths() (each gives the same scores).
    void score_at_width(std::span<const float> query, std::span<float> scores, std::size_t width) const;

    // The `limit` best entries for the query, best first. Equal scores keep the index order; a score that is
    // not a number ranks below every other.
    std::vector<ScoredHit> best(std::span<const float> query, std::size_t limit) const;

private:
    friend class RagIndexBuilder;
    friend class RagIndexSlots;

    struct Row {
        std::uint64_t vector_offset; // first component in m_floats
        std::uint64_t text_offset;
        std::uint64_t text_length;
        std::uint64_t mtime;
        std::uint32_t dims;
        std::uint32_t source; // into m_sources
        float squared_norm; // sum of the squared components, in index order
    };

    std::size_t stride(std::size_t i) const { return m_uniform[i / LANES] ? LANES : 1; }
    // Scores with the loop of the given register width; 0 picks the widest this processor has.
    template <class Visit> void score_blocks(std::span<const float> query, std::size_t width, Visit&& visit) const;

    MappedArray<float> m_floats;
    MappedArray<char> m_chars;
    MappedArray<Row> m_rows;
    std::vector<std::uint8_t> m_uniform; // per block: components interleaved
    std::vector<std::string> m_sources; // consecutive entries of one file share one
};

// Builds an index entry by entry, in order.
class RagIndexBuilder {
public:
    RagIndexBuilder();

    // Lays storage out ahead for about this much (a hint; more may be added).
    void reserve(std::size_t entries, std::size_t floats, std::size_t text_bytes);

    void add(std::span<const float> vector, std::string_view text, std::string_view source, std::uint64_t mtime);
    void add(const RagEntry& entry) { add(entry.vector, entry.text, entry.source, entry.mtime); }
    // Copies entry i of another index.
    void add_from(const RagIndex& index, std::size_t i);

    std::size_t size() const { return m_index->m_rows.size(); }
    const std::string& source(std::size_t i) const { return m_index->source(i); }
    void set_mtime(std::size_t i, std::uint64_t mtime) { m_index->m_rows[i].mtime = mtime; }

    std::shared_ptr<const RagIndex> finish();

private:
    std::uint32_t source_id(std::string_view source);
    void flush_block();

    std::shared_ptr<RagIndex> m_index;
    std::vector<float> m_pending; // the vectors of the block being filled, one after another
    std::vector<float> m_scratch;
    std::size_t m_block_start = 0; // first entry of that block
};

// Fills an index whose entries' vector lengths and total text length are known ahead: the storage is laid out
// once, at its exact size, and each entry is written straight into its place, by several threads at once (each
// entry by one of them). Sources are gathered in parts: an entry first names its source within its part, and
// shift_source() then moves it on to where its part stands in the whole.
class RagIndexSlots {
public:
    static constexpr std::size_t LANES = RagIndex::LANES;

    RagIndexSlots(std::span<const std::uint32_t> dims, std::size_t text_bytes);

    std::size_t size() const { return m_index->m_rows.size(); }
    std::uint32_t dimensions(std::size_t i) const { return m_index->m_rows[i].dims; }
    // True when entry i's block keeps its vectors interleaved. Such a vector is staged, component k of lane l at
    // k * LANES + l of a block of dimensions(i) * LANES floats, and its lanes written with write_lanes(): a block
    // written whole is one stream of stores instead of a store to another cache line for every component.
    bool interleaved(std::size_t i) const { return m_index->m_uniform[i / LANES] != 0; }

    // Entry i, its text placed at `text_offset`; its vector (dimensions(i) components) is written too unless the
    // entry is interleaved.
    void set_entry(std::size_t i, std::span<const float> vector, std::uint64_t text_offset, std::string_view text,
        std::uint32_t source, std::uint64_t mtime);
    // The vectors of entries first .. first + count - 1, all of first's block, from their staged block.
    void write_lanes(std::size_t first, std::size_t count, const float* staged);
    void shift_source(std::size_t i, std::uint32_t by) { m_index->m_rows[i].source += by; }
    std::vector<std::string>& sources() { return m_index->m_sources; }

    std::shared_ptr<const RagIndex> finish();

private:
    std::shared_ptr<RagIndex> m_index;
};

// An index of the given entries, in their order.
std::shared_ptr<const RagIndex> make_rag_index(const std::vector<RagEntry>& entries);

} // namespace kestrune
