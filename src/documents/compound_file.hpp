#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// A compound file (the container of legacy Office documents: a small FAT file system inside one file).
// Every sector number is checked against the file's size and every chain is checked for loops, so damaged
// files give an error text rather than a crash or an endless walk.
class CompoundFile {
public:
    // Reads the header, the allocation tables and the directory. The bytes must outlive the object.
    static Result<CompoundFile> open(std::string_view bytes);

    // The content of a stream directly inside the root storage, its name compared without ASCII case;
    // fails when there is none or its sectors are damaged.
    Result<std::string> read_root_stream(std::string_view name) const;

    bool has_root_stream(std::string_view name) const;

private:
    struct DirEntry {
        std::u16string name;
        std::uint8_t type = 0;
        std::uint32_t left = 0;
        std::uint32_t right = 0;
        std::uint32_t child = 0;
        std::uint32_t start = 0;
        std::uint64_t size = 0;
    };

    Result<std::vector<std::uint32_t>> chain(
        const std::vector<std::uint32_t>& table, std::uint32_t start, std::uint64_t limit) const;
    Result<std::string> read_chain(std::uint32_t start, std::uint64_t size) const;
    Result<std::string> read_mini_chain(std::uint32_t start, std::uint64_t size) const;
    const DirEntry* find_root_child(std::string_view name) const;

    std::string_view m_bytes;
    std::uint32_t m_sector_size = 512;
    std::uint64_t m_sector_count = 0;
    std::uint32_t m_mini_cutoff = 4096;
    std::vector<std::uint32_t> m_fat;
    std::vector<std::uint32_t> m_mini_fat;
    std::vector<DirEntry> m_entries;
    std::string m_mini_stream;
};

} // namespace kestrune
