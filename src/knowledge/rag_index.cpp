/*
 * Stores embedding vectors with their texts and ranks them against a query by cosine similarity.
 * Two writers produce the same block layout: the builder collects a block's vectors and places
 * them once the block closes, while the slots class works out the offsets up front so that threads
 * can fill entries in place. Searches run through score_blocks(), which picks a loop per block and
 * passes scores to a visitor that stores them or keeps the best. Squared norms are computed while
 * writing, so a search only needs dot products. finish() is the last step of either writer and
 * hands the index over as const.
 */
#include "knowledge/rag_index.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestrune {

namespace {

    constexpr std::size_t LANES = RagIndex::LANES;

    // The scoring loops. A block's LANES entries are scored together: each step adds, lane by lane, the product of
    // a query component and the entries' components, several lanes to a vector register. Each lane's sum still runs
    // over the components in index order with every product rounded before it is added (the build uses
    // -ffp-contract=off), so the results are the plain loop's, bit for bit, whatever the register width. The loop
    // reads the block once from start to end; memory, not arithmetic, bounds it.
    using Quad = float __attribute__((vector_size(4 * sizeof(float))));
    constexpr std::size_t QUADS = LANES / 4;

    // Copies through memcpy because `p` need not be aligned to 16 bytes, which dereferencing a
    // Quad pointer would require.
    Quad load_quad(const float* p)
    {
        Quad v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }

    // How far ahead of the step being summed the loop asks for memory: 64 steps of 64 bytes, one page.
    constexpr std::size_t PREFETCH_STEPS = 64;

    // The dot products of a block at a register width of WIDTH floats. Inlined into each width's own function,
    // which is compiled for the instructions that width needs.
    template <std::size_t WIDTH>
    [[gnu::always_inline]] inline void dot_block_at(
        const float* query, const float* block, std::size_t dims, float* out)
    {
        typedef float Vec __attribute__((vector_size(WIDTH * sizeof(float))));
        // Registers needed to hold one float per lane: 4 at width 4, 2 at width 8, 1 at width 16.
        constexpr std::size_t PARTS = LANES / WIDTH;
        Vec acc[PARTS] = {};
        for (std::size_t k = 0; k < dims; ++k) {
            // One query component multiplies the k-th component of all LANES entries, so lane l
            // ends up with entry l's dot product.
            const float q = query[k];
            const float* e = block + k * LANES;
            // A step reads one cache line; asking for the line a page ahead keeps the stream going across the page
            // boundaries where the processor's own prefetcher stops (a prefetch past the end never faults).
            __builtin_prefetch(e + PREFETCH_STEPS * LANES);
            for (std::size_t j = 0; j < PARTS; ++j) {
                Vec v;
                std::memcpy(&v, e + WIDTH * j, sizeof v);
                acc[j] = acc[j] + q * v;
            }
        }
        // The accumulators hold LANES floats in total at every width, so `out` must have room for
        // LANES values even when the block has fewer entries.
        std::memcpy(out, acc, sizeof acc);
    }

    void dot_block_4(const float* query, const float* block, std::size_t dims, float* out)
    {
        dot_block_at<4>(query, block, dims, out);
    }

    // Compiled for AVX whatever the build's baseline, so it may only be reached through
    // scoring_loops(), which checks the processor first.
    [[gnu::target("avx")]] void dot_block_8(const float* query, const float* block, std::size_t dims, float* out)
    {
        dot_block_at<8>(query, block, dims, out);
    }

    // Needs the AVX-512F check in scoring_loops() in the same way.
    [[gnu::target("avx512f")]] void dot_block_16(const float* query, const float* block, std::size_t dims, float* out)
    {
        dot_block_at<16>(query, block, dims, out);
    }

    using DotBlock = void (*)(const float*, const float*, std::size_t, float*);

    struct ScoringLoop {
        std::size_t width;
        DotBlock dot;
    };

    // Widest first; the baseline width runs on every x86-64 processor.
    std::vector<ScoringLoop> scoring_loops()
    {
        std::vector<ScoringLoop> loops;
        // Fills in the processor data that the checks below read, in case this runs before static
        // constructors have done so.
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f"))
            loops.push_back({ 16, dot_block_16 });
        if (__builtin_cpu_supports("avx"))
            loops.push_back({ 8, dot_block_8 });
        loops.push_back({ 4, dot_block_4 });
        return loops;
    }

    // The processor is examined on the first call only; initialization of a local static is
    // thread-safe, so concurrent searches may call this.
    const std::vector<ScoringLoop>& available_loops()
    {
        static const std::vector<ScoringLoop> loops = scoring_loops();
        return loops;
    }

    // A width that is not in the list falls back to the widest loop: asking for 8 on a processor
    // without AVX gives dot_block_4.
    DotBlock loop_of_width(std::size_t width)
    {
        for (const ScoringLoop& loop : available_loops())
            if (loop.width == width)
                return loop.dot;
        return available_loops().front().dot;
    }

    // Sums the squares of an interleaved block in one pass, lane l into out[l]; a lane left at
    // zero comes out as 0.
    void square_block(const float* block, std::size_t dims, float* out)
    {
        Quad acc[QUADS] = {};
        for (std::size_t k = 0; k < dims; ++k) {
            const float* e = block + k * LANES;
            for (std::size_t j = 0; j < QUADS; ++j) {
                const Quad v = load_quad(e + 4 * j);
                acc[j] = acc[j] + v * v;
            }
        }
        std::memcpy(out, acc, sizeof acc);
    }

    // `entry` points at the vector's first component. Stride 1 reads a vector stored whole, stride
    // LANES one lane of an interleaved block.
    float dot_strided(const float* query, const float* entry, std::size_t dims, std::size_t stride)
    {
        float dot = 0;
        for (std::size_t k = 0; k < dims; ++k)
            dot = dot + query[k] * entry[k * stride];
        return dot;
    }

    // Must stay a plain loop in index order: its result has to equal a lane of square_block() bit
    // for bit, and regrouping the additions could change the last bits.
    float squared_sum(const float* values, std::size_t count)
    {
        float sum = 0;
        for (std::size_t k = 0; k < count; ++k)
            sum = sum + values[k] * values[k];
        return sum;
    }

    // Turns the three sums into a cosine: dot 3 with squares 4 and 9 gives 3 / (2 * 3) = 0.5. The
    // zero test avoids 0 / 0 and also catches vectors so small that their squares round to 0.
    float combine(float dot, float sq_query, float sq_entry)
    {
        if (sq_query == 0.0f || sq_entry == 0.0f)
            return 0.0f;
        // Two roots instead of the root of a product: with squares of 1e20 each, the product 1e40
        // would overflow a float, while the roots multiply to 1e20.
        return dot / (std::sqrt(sq_query) * std::sqrt(sq_entry));
    }

    // Rank order of scores: higher first, and a score that is not a number after every other.
    bool ranks_above(float a, float b)
    {
        // Comparing with NaN is always false, so without this case a number could not displace a
        // NaN already kept. Two NaNs rank equal, and a NaN in `a` alone falls through to false.
        if (std::isnan(b))
            return !std::isnan(a);
        return a > b;
    }

} // namespace

// Takes all three sums in one pass. The index gets the same bits from separate loops because each
// sum adds the same products in the same order.
float cosine_similarity(std::span<const float> query, std::span<const float> entry)
{
    if (query.empty() || query.size() != entry.size())
        return 0.0f;
    float dot = 0;
    float sq_query = 0;
    float sq_entry = 0;
    for (std::size_t i = 0; i < query.size(); ++i) {
        dot = dot + query[i] * entry[i];
        sq_query = sq_query + query[i] * query[i];
        sq_entry = sq_entry + entry[i] * entry[i];
    }
    return combine(dot, sq_query, sq_entry);
}

// ---------------------------------------------------------------------------------------------------------------

std::string_view RagIndex::text(std::size_t i) const
{
    const Row& row = m_rows[i];
    // The view points into m_chars, so it must not outlive the index.
    return { m_chars.data() + row.text_offset, static_cast<std::size_t>(row.text_length) };
}

void RagIndex::copy_vector(std::size_t i, float* out) const
{
    const Row& row = m_rows[i];
    // An interleaved entry's offset already includes its lane: in a block starting at 320, lane 5
    // is read at 325, 341, 357 and so on.
    const float* first = m_floats.data() + row.vector_offset;
    const std::size_t step = stride(i);
    for (std::size_t k = 0; k < row.dims; ++k)
        out[k] = first[k * step];
}

std::vector<float> RagIndex::vector(std::size_t i) const
{
    std::vector<float> out(m_rows[i].dims);
    copy_vector(i, out.data());
    return out;
}

RagEntry RagIndex::entry(std::size_t i) const
{
    return RagEntry { vector(i), std::string(text(i)), source(i), mtime(i) };
}

std::vector<RagEntry> RagIndex::to_entries() const
{
    std::vector<RagEntry> out;
    out.reserve(size());
    for (std::size_t i = 0; i < size(); ++i)
        out.push_back(entry(i));
    return out;
}

std::size_t RagIndex::memory_bytes() const
{
    std::size_t bytes = m_floats.used_bytes() + m_chars.used_bytes() + m_rows.used_bytes() + m_uniform.size();
    for (const std::string& source : m_sources)
        bytes += sizeof(std::string) + source.capacity();
    return bytes;
}

// Keeps the order of available_loops(); a processor with AVX but not AVX-512F gives 8, 4.
std::vector<std::size_t> scoring_widths()
{
    std::vector<std::size_t> widths;
    for (const ScoringLoop& loop : available_loops())
        widths.push_back(loop.width);
    return widths;
}

// Calls visit(i, score) once per entry in ascending order of i; best() relies on that order to
// settle ties.
template <class Visit> void RagIndex::score_blocks(std::span<const float> query, std::size_t width, Visit&& visit) const
{
    const std::size_t n = size();
    if (query.empty()) {
        for (std::size_t i = 0; i < n; ++i)
            visit(i, 0.0f);
        return;
    }
    const float sq_query = squared_sum(query.data(), query.size());
    const DotBlock dot_block = width == 0 ? available_loops().front().dot : loop_of_width(width);
    float dots[LANES];
    for (std::size_t first = 0, block = 0; first < n; first += LANES, ++block) {
        // The last block may be partly filled: 35 entries make blocks of 16, 16 and 3.
        const std::size_t count = std::min(LANES, n - first);
        // In a uniform block the first row speaks for the length of all, and its offset, being
        // lane 0, is the start of the block.
        if (m_uniform[block] && m_rows[first].dims == query.size()) {
            // Computes all LANES results even for a short block, which works because unused lanes
            // are stored as zeros; only the first `count` are visited.
            dot_block(query.data(), m_floats.data() + m_rows[first].vector_offset, query.size(), dots);
            for (std::size_t l = 0; l < count; ++l)
                visit(first + l, combine(dots[l], sq_query, m_rows[first + l].squared_norm));
            continue;
        }
        // Taken by mixed blocks and by interleaved blocks whose length differs from the query's.
        // The latter score 0 throughout, so a dot product is taken here only for vectors stored
        // whole.
        for (std::size_t i = first; i < first + count; ++i) {
            const Row& row = m_rows[i];
            if (row.dims != query.size()) {
                visit(i, 0.0f);
                continue;
            }
            const float dot = dot_strided(query.data(), m_floats.data() + row.vector_offset, row.dims, stride(i));
            visit(i, combine(dot, sq_query, row.squared_norm));
        }
    }
}

void RagIndex::score(std::span<const float> query, std::span<float> scores) const
{
    score_blocks(query, 0, [&](std::size_t i, float s) { scores[i] = s; });
}

void RagIndex::score_at_width(std::span<const float> query, std::span<float> scores, std::size_t width) const
{
    score_blocks(query, width, [&](std::size_t i, float s) { scores[i] = s; });
}

// Keeps `top` sorted while scanning. With limit 2 and scores 0.5, 0.9, 0.5, 0.7, it holds 0.9 and
// 0.5 after two entries, turns the tied 0.5 away, then inserts 0.7 and drops the old 0.5.
std::vector<ScoredHit> RagIndex::best(std::span<const float> query, std::size_t limit) const
{
    std::vector<ScoredHit> top;
    if (limit == 0)
        return top;
    // One extra place, because a new hit is inserted before the worst one is removed.
    top.reserve(limit + 1);
    score_blocks(query, 0, [&](std::size_t i, float s) {
        if (top.size() == limit && !ranks_above(s, top.back().score))
            return;
        // After every kept hit that this one does not rank above, so equal scores keep the index order.
        auto at = std::find_if(top.begin(), top.end(), [&](const ScoredHit& hit) { return ranks_above(s, hit.score); });
        top.insert(at, ScoredHit { s, i });
        if (top.size() > limit)
            top.pop_back();
    });
    return top;
}

// ---------------------------------------------------------------------------------------------------------------

RagIndexBuilder::RagIndexBuilder()
    : m_index(std::make_shared<RagIndex>())
{
}

void RagIndexBuilder::reserve(std::size_t entries, std::size_t floats, std::size_t text_bytes)
{
    m_index->m_rows.reserve(entries);
    m_index->m_floats.reserve(floats);
    m_index->m_chars.reserve(text_bytes);
}

// Compares with the last source only, so paths A, A, B, A get ids 0, 0, 1, 2. Adding a file's
// entries consecutively is what makes them share one string.
std::uint32_t RagIndexBuilder::source_id(std::string_view source)
{
    auto& sources = m_index->m_sources;
    if (sources.empty() || sources.back() != source)
        sources.emplace_back(source);
    return static_cast<std::uint32_t>(sources.size() - 1);
}

// Text and row are stored at once, but the vector waits in m_pending because the layout depends on
// the lengths of the whole block. Until flush_block() runs, the row's vector_offset and
// squared_norm are still 0.
void RagIndexBuilder::add(
    std::span<const float> vector, std::string_view text, std::string_view source, std::uint64_t mtime)
{
    RagIndex& index = *m_index;
    RagIndex::Row row {};
    row.text_offset = index.m_chars.size();
    row.text_length = text.size();
    index.m_chars.append(text.data(), text.size());
    row.mtime = mtime;
    row.dims = static_cast<std::uint32_t>(vector.size());
    row.source = source_id(source);
    index.m_rows.push_back(row);
    m_pending.insert(m_pending.end(), vector.begin(), vector.end());
    if (size() - m_block_start == LANES)
        flush_block();
}

// Goes through a flat copy because the entry may land in another lane and block here than it had
// there. m_scratch is kept between calls to reuse its memory.
void RagIndexBuilder::add_from(const RagIndex& index, std::size_t i)
{
    m_scratch.resize(index.dimensions(i));
    index.copy_vector(i, m_scratch.data());
    add(m_scratch, index.text(i), index.source(i), index.mtime(i));
}

// Lays out the pending block and fills in the row fields that add() left open. It pushes one
// m_uniform value per block, which stride() finds by i / LANES, so only the final block may be
// short.
void RagIndexBuilder::flush_block()
{
    RagIndex& index = *m_index;
    const std::size_t first = m_block_start;
    const std::size_t count = size() - first;
    // Happens when finish() follows an exactly full block, or nothing at all; pushing a flag then
    // would describe a block that does not exist.
    if (count == 0)
        return;
    const std::uint32_t dims = index.m_rows[first].dims;
    bool uniform = true;
    for (std::size_t i = first; i < first + count; ++i)
        uniform = uniform && index.m_rows[i].dims == dims;

    if (uniform) {
        const std::size_t base = index.m_floats.size();
        float* block = index.m_floats.grow(static_cast<std::size_t>(dims) * LANES); // lanes past `count` stay 0
        for (std::size_t l = 0; l < count; ++l) {
            const float* src = m_pending.data() + l * dims;
            // With 3 components, lane 2 goes to floats 2, 18 and 34 of the block.
            for (std::size_t k = 0; k < dims; ++k)
                block[k * LANES + l] = src[k];
            index.m_rows[first + l].vector_offset = base + l;
        }
        float norms[LANES];
        square_block(block, dims, norms);
        for (std::size_t l = 0; l < count; ++l)
            index.m_rows[first + l].squared_norm = norms[l];
    } else {
        // Pending vectors lie back to back, so `src` moves on by each row's own length.
        const float* src = m_pending.data();
        for (std::size_t i = first; i < first + count; ++i) {
            RagIndex::Row& row = index.m_rows[i];
            row.vector_offset = index.m_floats.size();
            index.m_floats.append(src, row.dims);
            row.squared_norm = squared_sum(src, row.dims);
            src += row.dims;
        }
    }
    index.m_uniform.push_back(uniform ? 1 : 0);
    m_pending.clear();
    m_block_start = size();
}

std::shared_ptr<const RagIndex> RagIndexBuilder::finish()
{
    // Must come first: the last, partly filled block still has its vectors in m_pending.
    flush_block();
    m_index->m_floats.shrink_to_fit();
    m_index->m_chars.shrink_to_fit();
    m_index->m_rows.shrink_to_fit();
    m_index->m_sources.shrink_to_fit();
    m_index->m_uniform.shrink_to_fit();
    std::shared_ptr<const RagIndex> done = std::move(m_index);
    // A fresh index lets the builder be used again without touching the one just handed out.
    m_index = std::make_shared<RagIndex>();
    m_pending.clear();
    m_block_start = 0;
    return done;
}

// ---------------------------------------------------------------------------------------------------------------

RagIndexSlots::RagIndexSlots(std::span<const std::uint32_t> dims, std::size_t text_bytes)
    : m_index(std::make_shared<RagIndex>())
{
    RagIndex& index = *m_index;
    const std::size_t n = dims.size();
    // Rounds up: 35 entries give (35 + 15) / 16 = 3 blocks, and none give 0.
    const std::size_t blocks = (n + LANES - 1) / LANES;
    index.m_uniform.resize(blocks);
    index.m_rows.reserve(n);
    RagIndex::Row* rows = index.m_rows.grow(n);
    // The same layout as the builder's: a block's floats follow the previous block's, interleaved when its
    // vectors are all of one length (lanes past the last entry stay zero).
    std::size_t floats = 0;
    for (std::size_t block = 0; block < blocks; ++block) {
        const std::size_t first = block * LANES;
        const std::size_t count = std::min(LANES, n - first);
        const auto lengths = dims.subspan(first, count);
        const bool uniform
            = std::all_of(lengths.begin(), lengths.end(), [&](std::uint32_t d) { return d == dims[first]; });
        index.m_uniform[block] = uniform ? 1 : 0;
        for (std::size_t l = 0; l < count; ++l) {
            rows[first + l].dims = dims[first + l];
            // Uniform entries start one float apart, mixed ones after the previous vector. A block
            // starting at 0 with 16 vectors of length 4 has offsets 0 to 15, and the next block
            // starts at 64.
            rows[first + l].vector_offset = uniform ? floats + l : floats;
            if (!uniform)
                floats += dims[first + l];
        }
        if (uniform)
            floats += static_cast<std::size_t>(dims[first]) * LANES;
    }
    index.m_floats.reserve(floats);
    index.m_floats.prefer_huge_pages();
    // Floats and text get their full size here, so the writing threads only store at known offsets
    // and never grow the arrays.
    index.m_floats.grow(floats);
    index.m_chars.reserve(text_bytes);
    index.m_chars.grow(text_bytes);
}

// Takes no lock: concurrent calls must name different entries and text ranges that do not overlap.
// `vector` must have the length given to the constructor, since the offsets were derived from it.
void RagIndexSlots::set_entry(std::size_t i, std::span<const float> vector, std::uint64_t text_offset,
    std::string_view text, std::uint32_t source, std::uint64_t mtime)
{
    RagIndex& index = *m_index;
    RagIndex::Row& row = index.m_rows[i];
    if (!interleaved(i))
        std::copy(vector.begin(), vector.end(), index.m_floats.data() + row.vector_offset);
    // Each lane of a block's sum of squares runs over its components in index order, so this is the same value.
    row.squared_norm = squared_sum(vector.data(), vector.size());
    std::copy(text.begin(), text.end(), index.m_chars.data() + text_offset);
    row.text_offset = text_offset;
    row.text_length = text.size();
    row.source = source;
    row.mtime = mtime;
}

void RagIndexSlots::write_lanes(std::size_t first, std::size_t count, const float* staged)
{
    RagIndex& index = *m_index;
    const std::size_t lane = first % LANES;
    const std::size_t dims = index.m_rows[first].dims;
    // The row's offset includes its lane, so subtracting it gives the block's start: 325 in lane 5
    // leads back to 320.
    float* block = index.m_floats.data() + index.m_rows[first].vector_offset - lane;
    // As the entries share a block, a count of LANES means lane 0 onwards, and the staged block
    // can be copied as it stands.
    if (count == LANES) {
        std::copy(staged, staged + dims * LANES, block);
        return;
    }
    // Part of a block, where another thread writes the other lanes.
    for (std::size_t k = 0; k < dims; ++k)
        std::copy(staged + k * LANES + lane, staged + k * LANES + lane + count, block + k * LANES + lane);
}

// Moves the index out and leaves m_index null, so this is the last call on the object, made after
// every writing thread is done.
std::shared_ptr<const RagIndex> RagIndexSlots::finish()
{
    m_index->m_sources.shrink_to_fit();
    return std::move(m_index);
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<const RagIndex> make_rag_index(const std::vector<RagEntry>& entries)
{
    RagIndexBuilder builder;
    for (const RagEntry& entry : entries)
        builder.add(entry);
    return builder.finish();
}

} // namespace kestrune
