/*
 * Checks the file helpers on a real, temporary folder: write_file_atomic either replaces the whole
 * file or leaves the old state without a stray temporary, and failed reads and writes report the
 * system's text with its error number. is_plain_file_name is checked on its own with names to
 * accept and to refuse.
 */
#include "core/fs.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrune {
namespace {

    class FsTest : public ::testing::Test {
    protected:
        void SetUp() override
        {
            char pattern[] = "/tmp/kestrune-fs-XXXXXX";
            ASSERT_NE(::mkdtemp(pattern), nullptr);
            m_dir = pattern;
        }
        void TearDown() override
        {
            std::error_code ec;
            // One test takes away the right to write in this folder, and without it back the file
            // inside could not be deleted. The error code keeps clean-up from throwing.
            std::filesystem::permissions(m_dir, std::filesystem::perms::owner_all, ec);
            std::filesystem::remove_all(m_dir, ec);
        }
        std::filesystem::path m_dir;
    };

    TEST_F(FsTest, AtomicWriteReplacesWholeFileAndLeavesNoTemporary)
    {
        const auto file = m_dir / "config.json";
        ASSERT_TRUE(write_file_atomic(file, "old content"));
        ASSERT_TRUE(write_file_atomic(file, "new"));
        EXPECT_EQ(read_file_bytes(file).value(), "new");
        // Two writes must leave exactly one entry; a forgotten temporary would be counted here.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir), {}), 1);
    }

    TEST_F(FsTest, FailedAtomicWriteKeepsTheOldFile)
    {
        if (::geteuid() == 0)
            GTEST_SKIP() << "root ignores folder permissions";
        const auto file = m_dir / "config.json";
        ASSERT_TRUE(write_file_atomic(file, "precious"));
        // Mode 0500 still lets the owner list and enter the folder but not create or rename
        // entries, so the replacement fails while the old file stays readable.
        ASSERT_EQ(::chmod(m_dir.c_str(), 0500), 0);
        auto result = write_file_atomic(file, "replacement");
        ASSERT_FALSE(result);
        // Error 13 is EACCES on Linux.
        EXPECT_NE(result.error().find("(os error 13)"), std::string::npos) << result.error();
        EXPECT_EQ(read_file_bytes(file).value(), "precious");
    }

    TEST_F(FsTest, FolderInTheTargetsPlaceIsRefusedUntouched)
    {
        // rename() would happily replace an empty folder; the write must fail like an in-place write.
        const auto target = m_dir / "histories";
        std::filesystem::create_directory(target);
        auto result = write_file_atomic(target, "x");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Is a directory (os error 21)");
        EXPECT_TRUE(std::filesystem::is_directory(target));
        // The folder itself is the one entry, so the refused write left no temporary beside it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir), {}), 1);
    }

    TEST_F(FsTest, ReadErrorsAreSystemTexts)
    {
        EXPECT_EQ(read_file_bytes(m_dir / "missing").error(), "No such file or directory (os error 2)");
        EXPECT_EQ(read_file_bytes(m_dir).error(), "Is a directory (os error 21)");
        // 0xFF never occurs in UTF-8. The write takes the bytes as they are; the refusal comes
        // from read_file_utf8.
        ASSERT_TRUE(write_file_atomic(m_dir / "bad", "\xFF"));
        EXPECT_EQ(read_file_utf8(m_dir / "bad").error(), "stream did not contain valid UTF-8");
    }

    TEST(PlainFileName, AcceptsOnlyOneNameInsideAFolder)
    {
        // Leading or trailing dots are fine as long as the name is not exactly "." or "..".
        for (const char* ok : { "a", "3f2c-uuid", "日本.json", "..a", "a." })
            EXPECT_TRUE(is_plain_file_name(ok)) << ok;
        // The length 3 is needed for the name with a null byte: as a plain literal it would end at
        // "a", which is an accepted name.
        for (const std::string& bad :
            std::vector<std::string> { "", ".", "..", "a/b", "a\\b", "c:", std::string("a\0b", 3), "/" })
            EXPECT_FALSE(is_plain_file_name(bad)) << bad;
    }

} // namespace
} // namespace kestrune
