/*
 * Runs zip_folder_tool on small folder trees and reads the resulting archives back with other
 * programs. The usual path is a source folder below the fixture's m_dir, one tool call, then
 * python_report for names, bytes and header fields, with unzip as a second judge in several tests.
 * Directory order is not fixed, so expected names come from expected_walk or are sorted first. The
 * failure tests look at the error text and, where an archive remains, at its entries.
 */
#include "tools/archive_tools.hpp"
#include "tools/zip_writer.hpp"

#include "tools/external_program.hpp"
#include "tools/zip_checks.hpp"

#include "core/json_value.hpp"
#include <algorithm>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune {
namespace {

    namespace fs = std::filesystem;
    using nlohmann::json;
    using testing::entry_data;
    using testing::entry_names;
    using testing::expect_unzip_accepts;
    using testing::from_hex;
    using testing::python_report;
    using testing::read_bytes;
    using testing::run_program;
    using testing::write_bytes;

    // The names the archive should hold, in walk order, computed with the standard library's own walker:
    // each folder before its contents, links not entered.
    std::vector<std::string> expected_walk(const fs::path& source)
    {
        std::vector<std::string> names;
        // The iterator promises no order, but the tool and this walk read the same folder; the
        // tests that compare order rest on the two agreeing.
        for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
            std::string name = it->path().lexically_relative(source).string();
            // is_regular_file follows links, so a link to a file keeps its bare name, while a link
            // to a folder or to nothing gets the slash just like a folder: "folder-link/",
            // "dangling/".
            if (!(it->is_regular_file()))
                name += "/";
            names.push_back(name);
        }
        return names;
    }

    std::string random_bytes(std::size_t size, unsigned seed)
    {
        // The standard fixes this generator's output for a given seed, so a failure repeats with
        // the same bytes. Random bytes hardly compress, which the test of a full output device
        // counts on.
        std::mt19937 generator(seed);
        std::string bytes(size, '\0');
        for (char& c : bytes)
            c = static_cast<char>(generator() & 0xFF);
        return bytes;
    }

    class ArchiveToolTest : public testing::TempFolderTest {
    protected:
        fs::path make_source()
        {
            const auto source = m_dir / "source";
            fs::create_directories(source);
            return source;
        }
    };

    TEST(ArchiveToolDefinition, DescribesZipFolderToTheModel)
    {
        EXPECT_EQ(archive_tool_definitions().dump(),
            R"([{"description":"Compress a folder into a Zip archive","input_schema":{"properties":)"
            R"({"output":{"description":"Output Zip file path","type":"string"},"source":{"description":)"
            R"("Folder path to compress","type":"string"}},"required":["source","output"],"type":"object"},)"
            R"("name":"zip_folder"}])");
    }

    TEST_F(ArchiveToolTest, PacksFilesAndFoldersWithFixedModesAndOneStartTime)
    {
        const auto source = make_source();
        write_bytes(source / "a.txt", "alpha\n");
        fs::create_directories(source / "sub");
        write_bytes(source / "sub/b.txt", "bravo");
        // The walked files' own times must not show up in the archive.
        const std::time_t old_time = 978307200; // 2001-01-01
        // Access and modification time both go to 2001, far outside the range accepted below, so
        // an entry carrying the file's own time would be caught.
        const struct timespec times[2] = { { old_time, 0 }, { old_time, 0 } };
        ASSERT_EQ(::utimensat(AT_FDCWD, (source / "a.txt").c_str(), times, 0), 0);
        const auto output = m_dir / "out.zip";

        const std::time_t before = std::time(nullptr);
        const auto result = zip_folder_tool(source.string(), output.string());
        const std::time_t after = std::time(nullptr);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, (json { { "output", output.string() }, { "status", "success" } }));

        const auto report = python_report(output);
        EXPECT_EQ(entry_names(report), expected_walk(source));
        EXPECT_EQ(entry_data(report),
            (std::map<std::string, std::string> { { "a.txt", "alpha\n" }, { "sub/", "" }, { "sub/b.txt", "bravo" } }));

        std::tm low {};
        std::tm high {};
        // Zip stores seconds in steps of two, so a run begun at second 7 may be stamped 6. The
        // lower bound is rounded down the same way; the upper one needs no change, as rounding
        // only moves a time back.
        const std::time_t rounded_before = before - before % 2;
        ::gmtime_r(&rounded_before, &low);
        ::gmtime_r(&after, &high);
        // JSON arrays compare element by element, so with the year first and the second last the
        // comparisons below order them as dates. tm counts years from 1900 and months from 0,
        // hence the additions.
        const json earliest = { low.tm_year + 1900, low.tm_mon + 1, low.tm_mday, low.tm_hour, low.tm_min, low.tm_sec };
        const json latest
            = { high.tm_year + 1900, high.tm_mon + 1, high.tm_mday, high.tm_hour, high.tm_min, high.tm_sec };
        const json first_time = report["entries"][0]["date_time"];
        EXPECT_GE(first_time, earliest);
        EXPECT_LE(first_time, latest);
        for (const auto& entry : report["entries"]) {
            const bool folder = entry["name"].get<std::string>().ends_with("/");
            SCOPED_TRACE(entry["name"].get<std::string>());
            EXPECT_EQ(entry["date_time"], first_time);
            // Method 0 is stored, 8 is deflate: a folder has no data to compress. The octal modes
            // hold the file type too, 040000 for a folder and 0100000 for a regular file, so the
            // permissions are 0755 and 0644.
            EXPECT_EQ(entry["method"], folder ? 0 : 8);
            EXPECT_EQ(entry["mode"], folder ? 040755 : 0100644);
            EXPECT_EQ(entry["create_system"], 3); // Unix
            EXPECT_EQ(entry["create_version"], 45);
            // Bit 11 marks a UTF-8 name; these names are plain ASCII and must leave it clear.
            EXPECT_EQ(entry["flag_bits"].get<int>() & (1 << 11), 0);
        }

        expect_unzip_accepts(output);
        // Info-ZIP's listing shows the Unix modes.
        const auto listing = run_program({ "unzip", "-Z", output.string() });
        EXPECT_NE(listing.out.find("-rw-r--r--"), std::string::npos) << listing.out;
        EXPECT_NE(listing.out.find("drwxr-xr-x"), std::string::npos) << listing.out;
    }

    TEST_F(ArchiveToolTest, DeflateEntriesGiveBackTheOriginalBytes)
    {
        const auto source = make_source();
        std::string text;
        while (text.size() < 1'000'000)
            text += "Kestrune packs folders; repeated text compresses well. " + std::to_string(text.size()) + "\n";
        // The inputs cover data that hardly compresses, data that compresses well, no data, and
        // bytes a text conversion would change. The explicit length 5 keeps the string from ending
        // at its leading nul.
        const std::map<std::string, std::string> files {
            { "noise.bin", random_bytes(300'000, 7) },
            { "text.txt", text },
            { "empty.txt", "" },
            { "bytes.bin", std::string("\0\x01\xff\r\n", 5) },
        };
        for (const auto& [name, bytes] : files)
            write_bytes(source / name, bytes);
        const auto output = m_dir / "out.zip";
        ASSERT_TRUE(zip_folder_tool(source.string(), output.string()));

        const auto report = python_report(output);
        EXPECT_EQ(entry_data(report), files);
        for (const auto& entry : report["entries"]) {
            EXPECT_EQ(entry["method"], 8) << entry["name"];
            if (entry["name"] == "text.txt") {
                EXPECT_LT(entry["compressed_size"].get<std::size_t>(), text.size() / 10);
            }
        }
        expect_unzip_accepts(output);
    }

    TEST_F(ArchiveToolTest, EmptyOrMissingSourceGivesAnEmptyArchive)
    {
        const auto empty = make_source();
        for (const auto& source : { empty, m_dir / "does-not-exist" }) {
            SCOPED_TRACE(source.string());
            const auto output = m_dir / "out.zip";
            const auto result = zip_folder_tool(source.string(), output.string());
            // A missing source counts as success, just like an empty one.
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ((*result)["status"], "success");
            EXPECT_EQ(python_report(output)["entries"], json::array());
            EXPECT_EQ(fs::file_size(output), 22u); // the end record alone
        }
    }

    TEST_F(ArchiveToolTest, OutputInAMissingFolderFailsAndCreatesNothing)
    {
        const auto source = make_source();
        write_bytes(source / "a.txt", "alpha");
        // The source is in order, which leaves the output's missing parent folder as the cause of
        // the error.
        const auto output = m_dir / "missing" / "out.zip";
        const auto result = zip_folder_tool(source.string(), output.string());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
        EXPECT_FALSE(fs::exists(m_dir / "missing"));
    }

    TEST_F(ArchiveToolTest, LinksInsideTheTreeAreNotFollowedButTheSourceLinkIs)
    {
        // If folder-link were entered, "folder-link/inside/secret.txt" would show up among the
        // names.
        const auto real = m_dir / "real";
        fs::create_directories(real / "inside");
        write_bytes(real / "inside/secret.txt", "not to be packed twice");
        write_bytes(m_dir / "target.txt", "target bytes");
        const auto source = make_source();
        fs::create_directory_symlink(real, source / "folder-link");
        fs::create_symlink(m_dir / "target.txt", source / "file-link");
        fs::create_symlink(m_dir / "gone", source / "dangling");
        // The tool is given this link as its source, and the entries must come from the folder
        // behind it.
        fs::create_directory_symlink(source, m_dir / "source-link");

        const auto output = m_dir / "out.zip";
        ASSERT_TRUE(zip_folder_tool((m_dir / "source-link").string(), output.string()));
        const auto report = python_report(output);
        auto names = entry_names(report);
        std::sort(names.begin(), names.end());
        // A link to a file is packed with its target's bytes. The other two do not lead to a
        // regular file and become folder entries with nothing below them.
        EXPECT_EQ(names, (std::vector<std::string> { "dangling/", "file-link", "folder-link/" }));
        EXPECT_EQ(entry_data(report)["file-link"], "target bytes");
        expect_unzip_accepts(output);
    }

    TEST_F(ArchiveToolTest, SingleFileSourceGivesOneEntryWithTheEmptyName)
    {
        write_bytes(m_dir / "lonely.txt", "just me");
        const auto output = m_dir / "out.zip";
        ASSERT_TRUE(zip_folder_tool((m_dir / "lonely.txt").string(), output.string()));
        const auto report = python_report(output);
        ASSERT_EQ(report["entries"].size(), 1u);
        // The entry name is the path relative to the source, and a file relative to itself leaves
        // nothing.
        EXPECT_EQ(report["entries"][0]["name"], "");
        EXPECT_EQ(from_hex(report["entries"][0]["data_hex"]), "just me");
        EXPECT_EQ(report["entries"][0]["method"], 8);
    }

    TEST_F(ArchiveToolTest, NonAsciiNamesAreUtf8AndFlaggedAsSuch)
    {
        const auto source = make_source();
        write_bytes(source / "日本語のメモ.txt", "こんにちは");
        write_bytes(source / "plain.txt", "hello");
        fs::create_directories(source / "フォルダ");
        const auto output = m_dir / "out.zip";
        ASSERT_TRUE(zip_folder_tool(source.string(), output.string()));

        const auto report = python_report(output);
        std::map<std::string, int> utf8_flags;
        for (const auto& entry : report["entries"])
            utf8_flags[entry["name"]] = (entry["flag_bits"].get<int>() >> 11) & 1;
        // The flag is set per entry, so an ASCII name stays unflagged beside two others that need
        // it.
        EXPECT_EQ(utf8_flags,
            (std::map<std::string, int> { { "日本語のメモ.txt", 1 }, { "plain.txt", 0 }, { "フォルダ/", 1 } }));
        EXPECT_EQ(entry_data(report)["日本語のメモ.txt"], "こんにちは");
        expect_unzip_accepts(output);
    }

    TEST_F(ArchiveToolTest, NamesThatCollideOnceMadeUnicodeEndTheToolAndKeepTheArchive)
    {
        const auto source = make_source();
        write_bytes(source / "bad\xfe.txt", "one");
        write_bytes(source / "bad\xff.txt", "two");
        const auto output = m_dir / "out.zip";
        const auto result = zip_folder_tool(source.string(), output.string());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "invalid Zip archive: Duplicate filename");
        // The archive is still finished after the error, so a reader can open it.
        const auto report = python_report(output);
        ASSERT_EQ(entry_names(report), std::vector<std::string> { "bad\uFFFD.txt" });
        const auto kept = entry_data(report)["bad\uFFFD.txt"];
        // Directory order decides which file is packed first, and the first one is kept.
        EXPECT_TRUE(kept == "one" || kept == "two") << kept;
    }

    TEST_F(ArchiveToolTest, UnreadableFileEndsTheToolAndStaysAsAnEmptyEntry)
    {
        // A regular file that opens but cannot be read, even for root: this process's memory at address 0.
        const auto source = make_source();
        write_bytes(source / "a.txt", "alpha");
        fs::create_directories(source / "sub");
        write_bytes(source / "sub/b.txt", "bravo");
        fs::create_symlink("/proc/self/mem", source / "sub/unreadable");
        // Taken before the run, since the position of the unreadable file in the walk decides
        // which entries must be there.
        const auto walk = expected_walk(source);
        const auto output = m_dir / "out.zip";

        const auto result = zip_folder_tool(source.string(), output.string());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Input/output error (os error 5)");

        const auto failed_at = std::find(walk.begin(), walk.end(), "sub/unreadable");
        ASSERT_NE(failed_at, walk.end());
        // Packing stops at the failure, so the archive holds the entries before it and the failed
        // one, already begun. With the walk a.txt, sub/, sub/unreadable, sub/b.txt the last name
        // must be missing.
        std::vector<std::string> expected(walk.begin(), failed_at);
        expected.push_back("sub/unreadable");
        const auto report = python_report(output);
        EXPECT_EQ(entry_names(report), expected);
        EXPECT_EQ(entry_data(report)["sub/unreadable"], "");
        expect_unzip_accepts(output);
    }

    TEST_F(ArchiveToolTest, FileOverTheEntryLimitIsLeftOutOfAReadableArchive)
    {
        const auto source = make_source();
        write_bytes(source / "a.txt", "alpha");
        write_bytes(source / "c.txt", "charlie");
        {
            // Sparse: 4 GiB on paper, nothing on disk.
            const int fd = ::open((source / "huge.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            // 4,294,967,296 is 2^32, one more than the largest size a 32-bit field can hold.
            ASSERT_EQ(::ftruncate(fd, off_t { 4'294'967'296 }), 0);
            ::close(fd);
        }
        const auto walk = expected_walk(source);
        const auto output = m_dir / "out.zip";

        const auto result = zip_folder_tool(source.string(), output.string());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Large file option has not been set");
        // Unlike the unreadable file, the oversized one leaves no entry at all, and files after it
        // in the walk are not packed. If huge.bin comes between a.txt and c.txt, just a.txt is
        // expected.
        const std::vector<std::string> expected(walk.begin(), std::find(walk.begin(), walk.end(), "huge.bin"));
        EXPECT_EQ(entry_names(python_report(output)), expected);
    }

    TEST_F(ArchiveToolTest, OutputInsideTheSourceHoldsTheArchiveAsWrittenSoFar)
    {
        const auto source = make_source();
        for (int i = 0; i < 6; ++i)
            write_bytes(source / ("file" + std::to_string(i) + ".txt"), std::string(1000, static_cast<char>('a' + i)));
        const auto output = source / "out.zip";
        ASSERT_TRUE(zip_folder_tool(source.string(), output.string()));

        const auto report = python_report(output);
        const auto names = entry_names(report);
        const auto position = std::find(names.begin(), names.end(), "out.zip");
        ASSERT_NE(position, names.end());
        // This walk runs after the tool, when out.zip exists, so it counts the archive as well.
        EXPECT_EQ(names, expected_walk(source));
        const std::string inner = entry_data(report)["out.zip"];
        const std::string whole = read_bytes(output);
        // Exactly the bytes written before the walk reached the archive: every earlier entry, nothing after.
        EXPECT_EQ(inner, whole.substr(0, inner.size()));
        // With out.zip first in the walk nothing needs to be written yet, so its copy may be
        // empty. Otherwise it opens with a local header signature, and as such a header takes at
        // least 30 bytes, three earlier entries mean at least 90.
        if (position != names.begin()) {
            ASSERT_GE(inner.size(), 4u);
            EXPECT_EQ(inner.substr(0, 4), "PK\x03\x04");
            EXPECT_GE(inner.size(), static_cast<std::size_t>(position - names.begin()) * 30u);
        }
        expect_unzip_accepts(output);
    }

    TEST_F(ArchiveToolTest, FailingOutputDeviceReportsTheWriteFailure)
    {
        // Writes to /dev/full fail with "no space". Small archives fail when finished, larger ones while a
        // file's data is written.
        struct Case {
            std::string file_bytes;
            std::string error;
        };
        // The "i/o error: " prefix tells the two moments apart: it appears when finishing the
        // archive fails, not when writing a file's data does. Five bytes get as far as the finish,
        // whereas 3,000,000 random bytes barely shrink and reach the device earlier.
        const std::vector<Case> cases {
            { "small", "i/o error: No space left on device (os error 28)" },
            { random_bytes(3'000'000, 3), "No space left on device (os error 28)" },
        };
        for (const auto& c : cases) {
            const auto source = m_dir / ("source" + std::to_string(c.file_bytes.size()));
            fs::create_directories(source);
            write_bytes(source / "data.bin", c.file_bytes);
            const auto result = zip_folder_tool(source.string(), "/dev/full");
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
        }
    }

} // namespace
} // namespace kestrune
