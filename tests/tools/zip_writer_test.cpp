/*
 * Builds ZIP archives in memory and on disk, then has Python's zipfile and, for some of them,
 * unzip read the result back, so the writer is not judged by its own code alone. Entries go in one
 * after another: start a file, hand over its data, and after the last one call finish() before
 * taking the bytes or reading the file. Further cases cover refused entries, archives too large
 * for the classic ZIP fields, and the packing of timestamps into DOS date and time.
 */
#include "tools/zip_writer.hpp"

#include "tools/external_program.hpp"
#include "tools/zip_checks.hpp"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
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
    using testing::write_bytes;

    // Adds nothing to the base, which supplies m_dir, the folder the archives are written to. The
    // timestamp test touches no files and so uses plain TEST.
    class ZipWriterTest : public testing::TempFolderTest { };

    // Covers opposite extremes for the compressor: random bytes that hardly shrink, repetitive
    // text that shrinks a lot, and entries of zero and one byte.
    std::vector<std::pair<std::string, std::string>> sample_files()
    {
        // The fixed seed gives the same noise on every run, because the standard defines the
        // output of mt19937 exactly.
        std::mt19937 generator(11);
        std::string noise(3'000'000, '\0');
        for (char& c : noise)
            c = static_cast<char>(generator() & 0xFF);
        std::string text;
        // The number in each line depends on the length so far, so lines differ slightly. The last
        // line is added whole, so the text may end a little past 2,500,000 bytes.
        while (text.size() < 2'500'000)
            text += "line " + std::to_string(text.size() % 977) + " of a long and repetitive report\n";
        return { { "noise.bin", noise }, { "text.txt", text }, { "empty", "" }, { "one", "x" } };
    }

    // Files compressed on the spot, streamed to disk in blocks, and files compressed beforehand (as helper
    // threads do) must give the very same archive.
    TEST_F(ZipWriterTest, StreamedAndPrecompressedEntriesGiveTheSameBytes)
    {
        // All three archives share this stamp, since it is stored with each entry and a different
        // one would break the byte comparison.
        const auto stamp = zip_timestamp_from_utc(1'700'000'000);
        const auto files = sample_files();

        const auto on_disk = m_dir / "streamed.zip";
        {
            auto writer = ZipWriter::create(on_disk);
            ASSERT_TRUE(writer) << writer.error();
            for (const auto& [name, bytes] : files) {
                ASSERT_TRUE(writer->start_file(name, ZIP_FILE_MODE, stamp));
                ASSERT_TRUE(writer->write_file_data(bytes));
            }
            ASSERT_TRUE(writer->finish());
        }
        ZipWriter in_memory;
        ZipWriter precompressed;
        // One deflater serves all files, so anything carried over from one file to the next would
        // show up as differing bytes.
        ZipDeflater deflater;
        for (const auto& [name, bytes] : files) {
            ASSERT_TRUE(in_memory.start_file(name, ZIP_FILE_MODE, stamp));
            ASSERT_TRUE(in_memory.write_file_data(bytes));
            ASSERT_TRUE(precompressed.start_file(name, ZIP_FILE_MODE, stamp));
            const auto deflated = deflater.compress(bytes);
            ASSERT_TRUE(deflated) << deflated.error();
            // The checksum and size describe the uncompressed bytes, so they are passed along with
            // the deflated data.
            ASSERT_TRUE(precompressed.write_deflated(zip_crc32(bytes), bytes.size(), *deflated));
        }
        ASSERT_TRUE(in_memory.finish());
        ASSERT_TRUE(precompressed.finish());

        const std::string streamed = read_bytes(on_disk);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
        EXPECT_TRUE(streamed == in_memory.take_bytes());
        EXPECT_TRUE(streamed == precompressed.take_bytes());
        const auto data = entry_data(python_report(on_disk));
        // at() throws for a missing name. A lookup that inserted an empty string would let a lost
        // "empty" entry pass.
        for (const auto& [name, bytes] : files)
            EXPECT_TRUE(data.at(name) == bytes) << name;
        expect_unzip_accepts(on_disk);
    }

    TEST_F(ZipWriterTest, RefusedOversizedEntryFreesItsName)
    {
        const auto stamp = zip_timestamp_from_utc(1'700'000'000);
        ZipWriter writer;
        ASSERT_TRUE(writer.start_file("big.bin", ZIP_FILE_MODE, stamp));
        // 5 GiB does not fit in a 32-bit size field. The 64-bit operand matters, as shifting a
        // plain int this far would overflow.
        const auto refused = writer.announce_size(std::uint64_t { 5 } << 30);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Large file option has not been set");
        // Taken out: the name can be used again, and nothing of it is left in the archive.
        ASSERT_TRUE(writer.start_file("big.bin", ZIP_FILE_MODE, stamp));
        ASSERT_TRUE(writer.write_file_data("small after all"));
        // Files and directories share one set of names, so a directory cannot take the name of a
        // file. This refusal must also leave the writer able to finish.
        const auto duplicate = writer.add_directory("big.bin", ZIP_FOLDER_MODE, stamp);
        ASSERT_FALSE(duplicate);
        EXPECT_EQ(duplicate.error(), "invalid Zip archive: Duplicate filename");
        ASSERT_TRUE(writer.finish());
        write_bytes(m_dir / "out.zip", writer.take_bytes());
        const auto report = python_report(m_dir / "out.zip");
        EXPECT_EQ(entry_names(report), std::vector<std::string> { "big.bin" });
        EXPECT_EQ(entry_data(report)["big.bin"], "small after all");
    }

    TEST_F(ZipWriterTest, ArchivesBeyondClassicLimitsEndWithZip64Records)
    {
        const auto stamp = zip_timestamp_from_utc(1'700'000'000);
        {
            // More entries than the classic end record can count.
            ZipWriter writer;
            // The classic count has 16 bits and stops at 65,535. These directories plus last.txt
            // make 70,001 entries, so index 69,999 is the last directory and index 70,000 the
            // file.
            for (int i = 0; i < 70'000; ++i)
                ASSERT_TRUE(writer.add_directory("d" + std::to_string(i) + "/", ZIP_FOLDER_MODE, stamp));
            ASSERT_TRUE(writer.start_file("last.txt", ZIP_FILE_MODE, stamp));
            ASSERT_TRUE(writer.write_file_data("the end"));
            ASSERT_TRUE(writer.finish());
            write_bytes(m_dir / "many.zip", writer.take_bytes());
            const auto report = python_report(m_dir / "many.zip");
            ASSERT_EQ(report["entries"].size(), 70'001u);
            EXPECT_EQ(report["entries"][69'999]["name"], "d69999/");
            EXPECT_EQ(from_hex(report["entries"][70'000]["data_hex"]), "the end");
            expect_unzip_accepts(m_dir / "many.zip");
        }
        {
            // Entries whose headers lie past 4 GiB: the archive is written behind a sparse 4 GiB gap.
            const auto path = m_dir / "far.zip";
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            // The start is 6 bytes below 4 GiB (4,294,967,296). The first header offset therefore
            // still fits in 32 bits, while that header alone is longer than 6 bytes and pushes all
            // later ones past the limit.
            ASSERT_EQ(::lseek(fd, off_t { 4'294'967'290 }, SEEK_SET), off_t { 4'294'967'290 });
            ZipWriter writer(fd);
            ASSERT_TRUE(writer.start_file("near.txt", ZIP_FILE_MODE, stamp));
            ASSERT_TRUE(writer.write_file_data("below the limit"));
            ASSERT_TRUE(writer.add_directory("far/", ZIP_FOLDER_MODE, stamp));
            ASSERT_TRUE(writer.start_file("far/away.txt", ZIP_FILE_MODE, stamp));
            ASSERT_TRUE(writer.write_file_data(std::string(5000, 'z')));
            ASSERT_TRUE(writer.finish());

            // The writer still exists here, so the readers rely on finish() having put the whole
            // archive into the file.
            const auto report = python_report(path);
            ASSERT_EQ(entry_names(report), (std::vector<std::string> { "near.txt", "far/", "far/away.txt" }));
            EXPECT_EQ(report["entries"][0]["header_offset"], 4'294'967'290u);
            EXPECT_GT(report["entries"][2]["header_offset"], 4'294'967'295u);
            EXPECT_EQ(entry_data(report)["far/away.txt"], std::string(5000, 'z'));
            expect_unzip_accepts(path);
        }
    }

    // A DOS date packs years since 1980, month and day; the time packs hour, minute and seconds
    // halved. Second 21 is thus stored as 10, and 59 as 29. Moments outside 1980 to 2107 become
    // 0x21 with time 0, which is midnight on 1980-01-01.
    TEST(ZipTimestamp, KeepsTheDosRangeAndRoundsSecondsDown)
    {
        struct Case {
            std::time_t moment;
            std::uint16_t date;
            std::uint16_t time;
        };
        // The range is tested at both edges, one second apart: the first valid moment and the one
        // before it, the last valid moment and the one after it. Year 127 is the largest that the
        // 7-bit field holds.
        const std::vector<Case> cases {
            { 1'700'000'001, (43 << 9) | (11 << 5) | 14, (22 << 11) | (13 << 5) | 10 }, // 2023-11-14 22:13:21
            { 315'532'800, (0 << 9) | (1 << 5) | 1, 0 }, // 1980-01-01 00:00:00
            { 315'532'799, 0x21, 0 }, // 1979: out of range
            { 4'354'819'200, 0x21, 0 }, // 2108-01-01: out of range
            { 4'354'819'199, (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29 }, // 2107-12-31 23:59:59
        };
        for (const auto& c : cases) {
            const auto stamp = zip_timestamp_from_utc(c.moment);
            EXPECT_EQ(stamp.dos_date, c.date) << c.moment;
            EXPECT_EQ(stamp.dos_time, c.time) << c.moment;
        }
    }

} // namespace
} // namespace kestrune
