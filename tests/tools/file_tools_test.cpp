/*
 * Runs the folder-listing and file-reading tools on real files and compares their JSON or their
 * exact error text. Apart from the read of /dev/zero, the tests build their entries in a temporary
 * folder of their own and pass the tool a path as a string. A result tests true on success, so it
 * is checked before the value or the error is taken out of it. The error numbers in the expected
 * texts are those of Linux.
 */
#include "tools/file_tools.hpp"

#include "core/fs.hpp"
#include "support/test_app.hpp"

#include "core/json_value.hpp"
#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune {
namespace {

    // The listing's order is the file system's; sort by name so cases compare whole listings.
    nlohmann::json sorted(nlohmann::json entries)
    {
        // Names compare byte by byte, so ASCII names come before Japanese ones, and expected
        // listings must be written in that order. A lookup with [] on a const object needs the key
        // to exist, so an entry without a name must not get here.
        std::sort(entries.begin(), entries.end(),
            [](const nlohmann::json& a, const nlohmann::json& b) { return a["name"] < b["name"]; });
        return entries;
    }

    // ASSERT_TRUE returns only from this helper. A failed write marks the test as failed, but the
    // calling test still runs on.
    void write(const std::filesystem::path& path, std::string_view bytes)
    {
        ASSERT_TRUE(write_file_in_place(path, bytes)) << path;
    }

    TEST(ListDirectory, EmptyFolderGivesAnEmptyArray)
    {
        TempDir dir;
        auto listing = list_directory_tool(dir.path().string());
        ASSERT_TRUE(listing) << listing.error();
        // An empty folder must give an array: a json value that was never filled would dump as
        // null instead.
        EXPECT_EQ(listing->dump(), "[]");
    }

    TEST(ListDirectory, EntryKindsFollowLinksAndBrokenOnesAreFiles)
    {
        TempDir dir;
        write(dir / "notes.txt", "x");
        std::filesystem::create_directory(dir / "sub");
        std::filesystem::create_directory_symlink(dir / "sub", dir / "link_to_sub");
        std::filesystem::create_symlink(dir / "notes.txt", dir / "link_to_notes");
        // The target is never created, so following this link fails and the entry falls back to
        // "file".
        std::filesystem::create_symlink(dir / "gone", dir / "dangling");
        // A pipe is neither a folder nor a regular file. It shows that "file" stands for whatever
        // is not a folder.
        ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
        // The byte FF can't occur in UTF-8, and dump() throws on such text by default, so the
        // listing has to carry U+FFFD in its place. The escape ends at the n, which is no hex
        // digit.
        write(dir / "bad\xFFname", "");
        write(dir / "日本語.md", "");

        auto listing = list_directory_tool(dir.path().string());
        ASSERT_TRUE(listing) << listing.error();
        EXPECT_EQ(sorted(*listing), nlohmann::json::parse(R"([
            {"name": "bad\uFFFDname", "type": "file"},
            {"name": "dangling", "type": "file"},
            {"name": "link_to_notes", "type": "file"},
            {"name": "link_to_sub", "type": "directory"},
            {"name": "notes.txt", "type": "file"},
            {"name": "pipe", "type": "file"},
            {"name": "sub", "type": "directory"},
            {"name": "日本語.md", "type": "file"}
        ])"));
        // What the model receives: keys in ascending order, text that every JSON writer accepts.
        EXPECT_NE(listing->dump().find(R"({"name":"sub","type":"directory"})"), std::string::npos);
    }

    TEST(ListDirectory, PathsThatAreNotListableFailWithTheSystemText)
    {
        TempDir dir;
        write(dir / "file.txt", "x");
        // A link is followed before the check, so one that leads to a file gives the same error as
        // the file itself.
        std::filesystem::create_symlink(dir / "file.txt", dir / "link_to_file");
        const struct {
            std::string path;
            std::string error;
        } cases[] = {
            { (dir / "file.txt").string(), "Failed to read directory: Not a directory (os error 20)" },
            { (dir / "link_to_file").string(), "Failed to read directory: Not a directory (os error 20)" },
            { (dir / "missing").string(), "Failed to read directory: No such file or directory (os error 2)" },
            { "", "Failed to read directory: No such file or directory (os error 2)" },
        };
        for (const auto& c : cases) {
            auto listing = list_directory_tool(c.path);
            ASSERT_FALSE(listing) << c.path;
            EXPECT_EQ(listing.error(), c.error) << c.path;
        }
    }

    TEST(ListDirectory, FolderThatMayNotBeListedFails)
    {
        if (::geteuid() == 0)
            GTEST_SKIP() << "root ignores folder permissions";
        TempDir dir;
        std::filesystem::create_directory(dir / "locked");
        // With no permission bits left the folder can't be opened for reading, so the whole call
        // fails instead of giving an empty list.
        ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
        auto listing = list_directory_tool((dir / "locked").string());
        ASSERT_FALSE(listing);
        EXPECT_EQ(listing.error(), "Failed to read directory: Permission denied (os error 13)");
    }

    TEST(ListDirectory, EntriesWhoseAttributesCannotBeReadAreFiles)
    {
        if (::geteuid() == 0)
            GTEST_SKIP() << "root ignores folder permissions";
        TempDir dir;
        std::filesystem::create_directories(dir / "listable" / "inner");
        // On a folder, the read bit lets names be listed while the execute bit is needed to reach
        // the entries. "inner" is really a folder, but its attributes can't be read, so "file" is
        // expected.
        ASSERT_EQ(::chmod((dir / "listable").c_str(), 0444), 0); // names readable, entries not
        auto listing = list_directory_tool((dir / "listable").string());
        ASSERT_TRUE(listing) << listing.error();
        EXPECT_EQ(listing->dump(), R"([{"name":"inner","type":"file"}])");
    }

    TEST(ReadFile, ReturnsTheWholeTextUnchanged)
    {
        TempDir dir;
        // The byte order mark stands in a literal of its own because the f of "first" is a hex
        // digit and would be drawn into the \xBF escape.
        const struct {
            const char* name;
            std::string bytes;
        } cases[] = {
            { "empty", "" },
            { "crlf", "line one\r\nline two\r\n" },
            { "bom",
                "\xEF\xBB\xBF"
                "first line" }, // the mark stays the first character
            { "japanese", "日本語のテキスト 🎉\n" },
        };
        for (const auto& c : cases) {
            write(dir / c.name, c.bytes);
            auto read = read_file_tool((dir / c.name).string());
            ASSERT_TRUE(read) << c.name << ": " << read.error();
            EXPECT_EQ(*read, (nlohmann::json { { "content", c.bytes } })) << c.name;
        }
    }

    TEST(ReadFile, FailuresNameTheCause)
    {
        TempDir dir;
        // 80 is a continuation byte with no lead byte before it, so one bad byte in otherwise good
        // text fails the whole read; nothing is replaced here, unlike names in a listing.
        write(dir / "one_bad_byte", "valid text\x80 more valid text");
        // The length 6 is given because the text holds NUL bytes; without it the string would end
        // after the h.
        write(dir / "utf16", std::string("\xFF\xFEh\0i\0", 6));
        // C3 opens a two-byte character, and the file ends before its second byte.
        write(dir / "truncated", "caf\xC3");
        std::filesystem::create_directory(dir / "folder");
        const std::string not_utf8 = "Failed to read file: stream did not contain valid UTF-8";
        const struct {
            std::string path;
            std::string error;
        } cases[] = {
            { (dir / "one_bad_byte").string(), not_utf8 },
            { (dir / "utf16").string(), not_utf8 },
            { (dir / "truncated").string(), not_utf8 },
            { (dir / "folder").string(), "Failed to read file: Is a directory (os error 21)" },
            { (dir / "missing").string(), "Failed to read file: No such file or directory (os error 2)" },
            { "", "Failed to read file: No such file or directory (os error 2)" },
        };
        for (const auto& c : cases) {
            auto read = read_file_tool(c.path);
            ASSERT_FALSE(read) << c.path;
            EXPECT_EQ(read.error(), c.error) << c.path;
        }
    }

    TEST(ReadFile, PipeWithoutWriterReadsEmptyInsteadOfWaiting)
    {
        TempDir dir;
        // Opening a pipe for reading normally waits for a writer, so a tool that did so would hang
        // this test. With no writer, a read that doesn't wait reports the end of the file at once,
        // hence the empty content.
        ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
        auto read = read_file_tool((dir / "pipe").string());
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->dump(), R"({"content":""})");
    }

    TEST(ReadFile, EndlessFileFailsAtTheSizeLimit)
    {
        // This device never ends and its reported size is 0, so the limit has to act on the bytes
        // actually read. Zero bytes are valid UTF-8, so the encoding check would not stop it
        // either.
        auto read = read_file_tool("/dev/zero");
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "Failed to read file: the file is larger than 64 MiB");
    }

} // namespace
} // namespace kestrune
