/*
 * Reads named streams out of an OLE compound document held in memory. open checks the header,
 * gathers the allocation table, follows it to the directory and last loads the table and data of
 * the small streams; each step needs the ones before it. read_root_stream then looks up an entry
 * directly under the root and, depending on its size, reads it from the mini stream or from
 * ordinary sectors. Sector numbers come from the file itself, so the chain walk checks their
 * bounds and ends with an error on a loop.
 */
#include "documents/compound_file.hpp"

#include <algorithm>
#include <cstring>

namespace kestrune {

namespace {

    constexpr std::uint32_t FREE_SECTOR = 0xFFFFFFFF;
    constexpr std::uint32_t END_OF_CHAIN = 0xFFFFFFFE;
    // The same number as FREE_SECTOR, but used in directory links, where it means that there is no
    // such neighbour or child.
    constexpr std::uint32_t NO_STREAM = 0xFFFFFFFF;
    constexpr unsigned char SIGNATURE[8] = { 0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1 };

    // Reads little-endian whatever the host's byte order: FE FF gives 0xFFFE. The casts keep a
    // signed char from spreading its sign bit. Nothing is checked here, so the caller must know
    // that at + 1 lies inside b.
    std::uint16_t u16(std::string_view b, std::size_t at)
    {
        return static_cast<std::uint16_t>(
            static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
    }
    std::uint32_t u32(std::string_view b, std::size_t at)
    {
        // Low half first: 78 56 34 12 gives 0x12345678. The high half is widened before the shift,
        // which would otherwise run into the sign bit of an int.
        return static_cast<std::uint32_t>(u16(b, at)) | (static_cast<std::uint32_t>(u16(b, at + 2)) << 16);
    }

    char16_t ascii_lower(char16_t c)
    {
        return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
    }

    // Ignores case for ASCII letters only. Each byte of b is taken as one UTF-16 unit, so a
    // multi-byte UTF-8 name would not match.
    bool same_name(const std::u16string& a, std::string_view b)
    {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (ascii_lower(a[i]) != ascii_lower(static_cast<char16_t>(static_cast<unsigned char>(b[i]))))
                return false;
        return true;
    }

} // namespace

Result<CompoundFile> CompoundFile::open(std::string_view bytes)
{
    // 512 bytes cover all the fixed header offsets read below; the last table slot, at 0x4C + 4 *
    // 108 = 508, ends exactly there.
    if (bytes.size() < 512 || std::memcmp(bytes.data(), SIGNATURE, sizeof SIGNATURE) != 0)
        return fail("not a compound document");
    CompoundFile cf;
    cf.m_bytes = bytes;
    const std::uint16_t major = u16(bytes, 0x1A);
    const std::uint16_t sector_shift = u16(bytes, 0x1E);
    const std::uint16_t mini_shift = u16(bytes, 0x20);
    // 0xFFFE marks little-endian order, and the shifts 9 and 12 mean sectors of 512 and 4096
    // bytes. The mini shift must be 6 because read_mini_chain works with a fixed 64.
    if (u16(bytes, 0x1C) != 0xFFFE || (major != 3 && major != 4) || (sector_shift != 9 && sector_shift != 12)
        || mini_shift != 6)
        return fail("unsupported compound document header");
    cf.m_sector_size = 1U << sector_shift;
    // A 4096-byte sector makes the header longer than the 512 bytes checked so far. This also
    // keeps the count below from wrapping: 1300 bytes in 512-byte sectors give (1300 - 512 + 511)
    // / 512 = 2.
    if (bytes.size() < cf.m_sector_size)
        return fail("compound document is truncated");
    // Sector 0 starts after the header, which takes one sector. A last sector cut short is still used.
    cf.m_sector_count = (bytes.size() - cf.m_sector_size + cf.m_sector_size - 1) / cf.m_sector_size;
    cf.m_mini_cutoff = u32(bytes, 0x38);
    const std::uint32_t fat_sectors = u32(bytes, 0x2C);
    const std::uint32_t first_dir = u32(bytes, 0x30);
    const std::uint32_t first_mini_fat = u32(bytes, 0x3C);
    const std::uint32_t mini_fat_sectors = u32(bytes, 0x40);
    std::uint32_t difat_sector = u32(bytes, 0x44);
    // Bounds the list and the reserve below by the size of the file, whatever number the header
    // claims.
    if (fat_sectors > cf.m_sector_count)
        return fail("compound document is truncated");

    // The sectors holding the allocation table: 109 in the header, the rest in a chain of DIFAT sectors.
    std::vector<std::uint32_t> fat_list;
    for (std::uint32_t i = 0; i < 109 && fat_list.size() < fat_sectors; ++i)
        fat_list.push_back(u32(bytes, 0x4C + 4 * i));
    // The last slot of a DIFAT sector links to the next one: 512 / 4 - 1 = 127 entries, then the
    // link at byte 508.
    const std::uint32_t per_difat = cf.m_sector_size / 4 - 1;
    std::uint64_t difat_seen = 0;
    while (fat_list.size() < fat_sectors) {
        // A chain cannot be longer than the number of sectors, so counting the steps stops one
        // that loops.
        if (difat_sector >= cf.m_sector_count || ++difat_seen > cf.m_sector_count)
            return fail("broken sector chain in the compound document");
        // Adding 1 skips the header: sector 2 of 512 bytes starts at 1536. The sum is done in 64
        // bits so that a large sector number cannot wrap.
        const std::uint64_t offset = (std::uint64_t { difat_sector } + 1) * cf.m_sector_size;
        if (offset + cf.m_sector_size > bytes.size())
            return fail("compound document is truncated");
        for (std::uint32_t i = 0; i < per_difat && fat_list.size() < fat_sectors; ++i)
            fat_list.push_back(u32(bytes, static_cast<std::size_t>(offset) + 4 * i));
        difat_sector = u32(bytes, static_cast<std::size_t>(offset) + 4 * per_difat);
    }
    cf.m_fat.reserve(std::size_t { fat_sectors } * (cf.m_sector_size / 4));
    for (const std::uint32_t s : fat_list) {
        const std::uint64_t offset = (std::uint64_t { s } + 1) * cf.m_sector_size;
        if (s >= cf.m_sector_count || offset + cf.m_sector_size > bytes.size())
            return fail("compound document is truncated");
        for (std::uint32_t i = 0; i < cf.m_sector_size / 4; ++i)
            cf.m_fat.push_back(u32(bytes, static_cast<std::size_t>(offset) + 4 * i));
    }

    // The directory: 128-byte entries in the chain from first_dir.
    KESTRUNE_TRY(dir, cf.read_chain(first_dir, UINT64_MAX));
    // Unused entries are kept too, because left, right and child are indexes into this list and
    // dropping one would shift the rest.
    for (std::size_t at = 0; at + 128 <= dir.size(); at += 128) {
        DirEntry e;
        // The stored length is in bytes and counts the closing zero; the cap is the size of the
        // name field. "ABC" has length 8: k = 0, 2 and 4 give the letters, and k = 6 meets the
        // zero.
        const std::uint16_t name_bytes = std::min<std::uint16_t>(u16(dir, at + 0x40), 64);
        for (std::size_t k = 0; k + 1 < name_bytes; k += 2) {
            const char16_t c = u16(dir, at + k);
            if (c == 0)
                break;
            e.name.push_back(c);
        }
        e.type = static_cast<std::uint8_t>(dir[at + 0x42]);
        e.left = u32(dir, at + 0x44);
        e.right = u32(dir, at + 0x48);
        e.child = u32(dir, at + 0x4C);
        e.start = u32(dir, at + 0x74);
        e.size = u32(dir, at + 0x78);
        // Version 3 files may leave garbage in the high half of the size.
        if (major == 4)
            e.size |= std::uint64_t { u32(dir, at + 0x7C) } << 32;
        cf.m_entries.push_back(std::move(e));
    }
    // The mini stream below and find_root_child both use entry 0 without checking that it exists.
    if (cf.m_entries.empty() || cf.m_entries[0].type != 5)
        return fail("compound document has no root storage");

    // The mini stream (the root entry's data) holds the small streams in 64-byte sectors.
    if (mini_fat_sectors > 0 && first_mini_fat != END_OF_CHAIN) {
        KESTRUNE_TRY(mini_fat, cf.read_chain(first_mini_fat, UINT64_MAX));
        for (std::size_t at = 0; at + 4 <= mini_fat.size(); at += 4)
            cf.m_mini_fat.push_back(u32(mini_fat, at));
        KESTRUNE_TRY(mini, cf.read_chain(cf.m_entries[0].start, cf.m_entries[0].size));
        cf.m_mini_stream = std::move(mini);
    }
    return cf;
}

// Follows the links of a table from start: with { 2, END_OF_CHAIN, 1 } and start 0 it gives 0, 2,
// 1. Stopping at the limit is no error, and a chain that ends early just gives a shorter list,
// which the caller must check.
Result<std::vector<std::uint32_t>> CompoundFile::chain(
    const std::vector<std::uint32_t>& table, std::uint32_t start, std::uint64_t limit) const
{
    std::vector<std::uint32_t> sectors;
    std::vector<bool> seen(table.size(), false);
    std::uint32_t current = start;
    while (current != END_OF_CHAIN && sectors.size() < limit) {
        if (current >= table.size())
            return fail("broken sector chain in the compound document");
        // Needed when the limit is UINT64_MAX, which would never stop a loop.
        if (seen[current])
            return fail("sector chain loops in the compound document");
        seen[current] = true;
        sectors.push_back(current);
        current = table[current];
    }
    return sectors;
}

// A size of UINT64_MAX means that the length is unknown: the chain is read to its end and the
// result keeps its full sectors.
Result<std::string> CompoundFile::read_chain(std::uint32_t start, std::uint64_t size) const
{
    std::string out;
    if (size == 0 || start == END_OF_CHAIN || start == FREE_SECTOR)
        return out;
    // Rounds up: 1000 bytes need (1000 + 511) / 512 = 2 sectors, and the 1024 bytes read are cut
    // to 1000 at the end. The unknown size is kept out of the sum, which would wrap.
    const std::uint64_t needed = size == UINT64_MAX ? UINT64_MAX : (size + m_sector_size - 1) / m_sector_size;
    KESTRUNE_TRY(sectors, chain(m_fat, start, needed));
    if (size != UINT64_MAX && sectors.size() < needed)
        return fail("stream is truncated in the compound document");
    out.reserve(sectors.size() * m_sector_size);
    for (const std::uint32_t s : sectors) {
        const std::uint64_t offset = (std::uint64_t { s } + 1) * m_sector_size;
        if (s >= m_sector_count || offset >= m_bytes.size())
            return fail("compound document is truncated");
        const std::size_t available
            = static_cast<std::size_t>(std::min<std::uint64_t>(m_sector_size, m_bytes.size() - offset));
        out.append(m_bytes.substr(static_cast<std::size_t>(offset), available));
        // Fills up a last sector cut short by the end of the file, so that each sector adds its
        // full size and what follows keeps its place.
        out.append(m_sector_size - available, '\0');
    }
    if (size != UINT64_MAX)
        out.resize(static_cast<std::size_t>(size));
    return out;
}

// Mini sectors count from 0 inside m_mini_stream, with no header to skip. A size of 100 needs (100
// + 63) / 64 = 2 of them, and the 128 bytes are cut to 100.
Result<std::string> CompoundFile::read_mini_chain(std::uint32_t start, std::uint64_t size) const
{
    std::string out;
    if (size == 0)
        return out;
    const std::uint64_t needed = (size + 63) / 64;
    KESTRUNE_TRY(sectors, chain(m_mini_fat, start, needed));
    if (sectors.size() < needed)
        return fail("stream is truncated in the compound document");
    for (const std::uint32_t s : sectors) {
        const std::uint64_t offset = std::uint64_t { s } * 64;
        if (offset + 64 > m_mini_stream.size())
            return fail("stream is truncated in the compound document");
        out.append(m_mini_stream, static_cast<std::size_t>(offset), 64);
    }
    out.resize(static_cast<std::size_t>(size));
    return out;
}

// The pointer leads into m_entries and is good only as long as that list is unchanged. Null means
// that there is no such stream.
const CompoundFile::DirEntry* CompoundFile::find_root_child(std::string_view name) const
{
    // The children of a storage form a binary tree through left and right links; walk it without
    // trusting the links to be acyclic.
    std::vector<bool> seen(m_entries.size(), false);
    std::vector<std::uint32_t> pending { m_entries[0].child };
    while (!pending.empty()) {
        const std::uint32_t id = pending.back();
        pending.pop_back();
        if (id == NO_STREAM || id >= m_entries.size() || seen[id])
            continue;
        seen[id] = true;
        const DirEntry& e = m_entries[id];
        // Type 2 is a stream, so a storage of the same name is passed over. Child links are not
        // followed, which keeps streams of nested storages out of the search.
        if (e.type == 2 && same_name(e.name, name))
            return &e;
        // Both sides are visited instead of comparing names to choose one, so a tree in the wrong
        // order is still searched completely.
        pending.push_back(e.left);
        pending.push_back(e.right);
    }
    return nullptr;
}

bool CompoundFile::has_root_stream(std::string_view name) const
{
    return find_root_child(name) != nullptr;
}

Result<std::string> CompoundFile::read_root_stream(std::string_view name) const
{
    const DirEntry* e = find_root_child(name);
    if (!e)
        return fail("no " + std::string(name) + " stream in the compound document");
    // The cutoff comes from the header: at 4096, a stream of 4095 bytes lies in the mini stream
    // and one of 4096 in ordinary sectors. The start number means something different in each, so
    // the choice must match.
    if (e->size < m_mini_cutoff)
        return read_mini_chain(e->start, e->size);
    return read_chain(e->start, e->size);
}

} // namespace kestrune
