// "rag_index.json": the file reader, the in-memory reader and the reading in pieces take and refuse the same
// texts and read the same entries; an accepted index is written to a text that reads back bit for bit, and a search
// over it answers entries that exist.

#include "fuzz_support.hpp"
#include "knowledge/index_file.hpp"
#include "knowledge/index_pieces.hpp"

#include <bit>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace kestrune;

namespace {

bool same_bits(const std::vector<RagEntry>& a, const std::vector<RagEntry>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].text != b[i].text || a[i].source != b[i].source || a[i].mtime != b[i].mtime
            || a[i].vector.size() != b[i].vector.size())
            return false;
        for (std::size_t k = 0; k < a[i].vector.size(); ++k)
            if (std::bit_cast<std::uint32_t>(a[i].vector[k]) != std::bit_cast<std::uint32_t>(b[i].vector[k]))
                return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzz::as_text(data, size);
    auto in_memory = parse_index_text(text);
    const auto path = fuzz::write_input_file(text, "rag_index.json");
    auto from_file = read_index_file(path);
    FUZZ_CHECK(in_memory.has_value() == from_file.has_value(),
        in_memory ? "the file reader refused: " + from_file.error() : "the file reader took: " + in_memory.error());
    // The reading in pieces, which the file reader only takes for large files: when it reads a text at all, it
    // reads what one pass reads.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0, "the input file cannot be opened");
    const auto in_pieces = index_detail::read_index_in_pieces(fd, text.size(), 3);
    ::close(fd);
    if (in_pieces) {
        FUZZ_CHECK(in_memory.has_value(), "the pieces took: " + in_memory.error());
        FUZZ_CHECK(same_bits(in_pieces->to_entries(), (*in_memory)->to_entries()), "the pieces read other entries");
    }
    if (!in_memory) {
        FUZZ_CHECK(!in_memory.error().empty(), "an empty error text");
        return 0;
    }
    const std::vector<RagEntry> entries = (*in_memory)->to_entries();
    FUZZ_CHECK(same_bits(entries, (*from_file)->to_entries()), "the two readers read different entries");

    const std::string written = write_index_text(**in_memory);
    auto again = parse_index_text(written);
    FUZZ_CHECK(again.has_value(), again ? written : again.error() + "\n" + written);
    FUZZ_CHECK(same_bits(entries, (*again)->to_entries()), written);

    if (!entries.empty()) {
        const auto hits = (*in_memory)->best(entries.front().vector, 5);
        FUZZ_CHECK(hits.size() == std::min<std::size_t>(5, entries.size()), std::to_string(hits.size()));
        for (const ScoredHit& hit : hits)
            FUZZ_CHECK(hit.index < entries.size(), std::to_string(hit.index));
    }
    return 0;
}
