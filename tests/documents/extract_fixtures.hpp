/*
 * Gives the document tests their input files: paths and bytes of committed documents, found under
 * the source directory set by KESTRUNE_SOURCE_DIR, and a scratch folder that lasts as long as its
 * ScratchDir object.
 */
#pragma once

#include "core/fs.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrune::test {

// A committed document under tests/fixtures/documents.
inline std::string document_fixture(std::string_view name)
{
    return std::string(KESTRUNE_SOURCE_DIR) + "/tests/fixtures/documents/" + std::string(name);
}

inline std::string fixture_bytes(std::string_view name)
{
    return read_file_bytes(document_fixture(name)).value();
}

// A temporary folder for documents the tests write, removed afterwards.
class ScratchDir {
public:
    ScratchDir()
    {
        char pattern[] = "/tmp/kestrune-extract-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_dir = pattern;
    }
    ~ScratchDir()
    {
        // With an error_code a failed removal is ignored; an exception leaving the destructor
        // would end the program.
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    // Copying is barred because the first copy destroyed would remove the folder the other still
    // uses.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string write(std::string_view name, std::string_view bytes) const
    {
        const auto path = m_dir / std::string(name);
        EXPECT_TRUE(write_file_in_place(path, bytes));
        return path.string();
    }
    std::string path(std::string_view name) const { return (m_dir / std::string(name)).string(); }

private:
    std::filesystem::path m_dir;
};

} // namespace kestrune::test
