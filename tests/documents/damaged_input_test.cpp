/*
 * Feeds damaged, truncated, random and misnamed files to the document readers and checks that they
 * answer with an error text or a partial result instead of crashing. Fixtures are loaded as byte
 * strings, changed in memory, written to a scratch directory and passed to an extract function by
 * path. The file name matters as much as the bytes, because the spreadsheet reader chooses its
 * format by extension. The later tests patch chosen fields of compound files, using small helpers
 * that compute offsets from the file's own header.
 */
#include "documents/docx_text.hpp"
#include "documents/html_text.hpp"
#include "documents/pdf_text.hpp"
#include "documents/spreadsheet_text.hpp"

#include "extract_fixtures.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <random>

namespace kestrune {
namespace {

    using test::document_fixture;
    using test::fixture_bytes;
    using test::ScratchDir;

    using Extractor = Result<std::string> (*)(const std::string&);

    // One fixture together with the reader that takes it. The extension names the scratch file,
    // and for spreadsheets it also decides which format is tried.
    struct Kind {
        const char* fixture;
        const char* extension;
        Extractor extract;
        const char* error_prefix; // what a cut-short file of this kind must fail with
    };

    // Some formats appear twice with files from different producers, since their layouts differ
    // and a cut at the same relative place hits other structures.
    const Kind KINDS[] = {
        { "pandoc.docx", "docx", extract_docx_text, "Invalid .docx file: " },
        { "libreoffice.docx", "docx", extract_docx_text, "Invalid .docx file: " },
        { "openpyxl.xlsx", "xlsx", extract_spreadsheet_text, "Invalid xlsx workbook: " },
        { "libreoffice.xlsx", "xlsx", extract_spreadsheet_text, "Invalid xlsx workbook: " },
        { "binary.xlsb", "xlsb", extract_spreadsheet_text, "Invalid xlsb workbook: " },
        { "libreoffice.ods", "ods", extract_spreadsheet_text, "Invalid ods workbook: " },
        { "xlwt.xls", "xls", extract_spreadsheet_text, "Invalid xls workbook: " },
        { "libreoffice.xls", "xls", extract_spreadsheet_text, "Invalid xls workbook: " },
    };

    TEST(DamagedInput, CutShortFilesOfEveryKindGiveTheirReadersError)
    {
        ScratchDir dir;
        for (const auto& kind : KINDS) {
            const std::string bytes = fixture_bytes(kind.fixture);
            const auto path = dir.path(std::string("cut.") + kind.extension);
            // A compound file's last sector may be short; cuts inside it can still read, so stop before it.
            const std::size_t end = std::string_view(kind.extension) == "xls" ? bytes.size() - 512 : bytes.size();
            // Steps through about 97 cut points, starting with the empty file and stopping before
            // the full length. For 10000 bytes the step is 103, which gives 98 cuts from 0 to
            // 9991. The max keeps the step at 1 for a file under 97 bytes, where the division
            // gives 0 and the loop would not end. A zip archive keeps its directory at the end, so
            // any cut damages the package formats.
            for (std::size_t length = 0; length < end; length += std::max<std::size_t>(1, end / 97)) {
                dir.write(std::string("cut.") + kind.extension, std::string_view(bytes).substr(0, length));
                const auto text = kind.extract(path);
                // This has to be an ASSERT, because the next check reads the error, which a
                // successful result does not have.
                ASSERT_FALSE(text) << kind.fixture << " cut to " << length << " bytes";
                EXPECT_TRUE(text.error().starts_with(kind.error_prefix))
                    << kind.fixture << " cut to " << length << ": " << text.error();
            }
        }
    }

    TEST(DamagedInput, CutShortPdfsNeverCrash)
    {
        ScratchDir dir;
        for (const char* fixture : { "ghostscript.pdf", "libreoffice.pdf", "user_password.pdf" }) {
            const std::string bytes = fixture_bytes(fixture);
            // The same stepping as for the other kinds, with about 61 cuts per file. A cut PDF may
            // still give text, so only the wording of a failure is checked.
            for (std::size_t length = 0; length < bytes.size(); length += std::max<std::size_t>(1, bytes.size() / 61)) {
                const auto text = extract_pdf_text(dir.write("cut.pdf", std::string_view(bytes).substr(0, length)));
                // The library rebuilds what it can of a damaged file; the rest is an error text.
                if (!text) {
                    EXPECT_TRUE(text.error().starts_with("Failed to read PDF: ")) << fixture << " " << text.error();
                }
            }
        }
    }

    TEST(DamagedInput, RandomBytesUnderEveryExtensionGiveErrorTexts)
    {
        ScratchDir dir;
        // The fixed seed makes a failing run repeatable with the same standard library. The
        // generator's numbers are set by the standard, but those of uniform_int_distribution are
        // not, so file sizes can differ between libraries.
        std::mt19937 random(20240115);
        // The full messages are compared, not just prefixes, because random bytes should be turned
        // away at the first look at the file. The "dat" row covers an extension that names no
        // known format.
        const std::pair<const char*, const char*> expected[] = {
            { "xls", "Invalid xls workbook: not a compound document" },
            { "xlsx", "Invalid xlsx workbook: Not a zip archive" },
            { "xlsb", "Invalid xlsb workbook: Not a zip archive" },
            { "ods", "Invalid ods workbook: Not a zip archive" },
            { "dat", "Cannot detect file format" },
            { "docx", "Invalid .docx file: Not a zip archive" },
            { "pdf", "Failed to read PDF: not a PDF file" },
        };
        for (int round = 0; round < 20; ++round) {
            // The range includes 0, so an empty file is a possible input. The same bytes are then
            // written under each extension in turn, which leaves the name as the only difference.
            std::string bytes(std::uniform_int_distribution<std::size_t>(0, 65536)(random), '\0');
            for (char& b : bytes)
                b = static_cast<char>(random());
            for (const auto& [extension, error] : expected) {
                const auto path = dir.write(std::string("random.") + extension, bytes);
                const auto text = std::string_view(extension) == "docx" ? extract_docx_text(path)
                    : std::string_view(extension) == "pdf"              ? extract_pdf_text(path)
                                                                        : extract_spreadsheet_text(path);
                ASSERT_FALSE(text) << extension;
                EXPECT_EQ(text.error(), error) << extension;
            }
            // HTML has no wrong bytes: whatever the parser makes of them is rendered.
            EXPECT_TRUE(extract_html_text(dir.write("random.html", bytes)));
        }
    }

    TEST(DamagedInput, FilesRenamedToAnotherKindGiveTheirReadersError)
    {
        ScratchDir dir;
        // The messages show how far each reader gets. Between zip and non-zip formats the
        // container check already fails; a docx named .xlsx opens as an archive and fails only
        // when its main part turns out not to be a workbook. The reader follows the extension and
        // does not switch to the format it finds inside.
        const std::tuple<const char*, const char*, Extractor, const char*> cases[] = {
            { "openpyxl.xlsx", "sheet.xls", extract_spreadsheet_text, "Invalid xls workbook: not a compound document" },
            { "xlwt.xls", "sheet.xlsx", extract_spreadsheet_text, "Invalid xlsx workbook: Not a zip archive" },
            { "pandoc.docx", "sheet.xlsx", extract_spreadsheet_text,
                "Invalid xlsx workbook: word/document.xml is not a workbook" },
            { "openpyxl.xlsx", "sheet.xlsb", extract_spreadsheet_text,
                "Invalid xlsb workbook: the workbook part xl/workbook.xml is not binary" },
            { "libreoffice.xlsx", "sheet.ods", extract_spreadsheet_text,
                "Invalid ods workbook: missing part content.xml" },
            { "ghostscript.pdf", "report.docx", extract_docx_text, "Invalid .docx file: Not a zip archive" },
            { "pandoc.docx", "paper.pdf", extract_pdf_text, "Failed to read PDF: not a PDF file" },
        };
        for (const auto& [fixture, name, extract, error] : cases) {
            const auto text = extract(dir.write(name, fixture_bytes(fixture)));
            ASSERT_FALSE(text) << fixture << " as " << name;
            EXPECT_EQ(text.error(), error) << fixture << " as " << name;
        }
    }

    TEST(DamagedInput, FlippedBytesNeverCrashAReader)
    {
        // Packages check their entries' checksums, so flipped bytes mostly test the binary readers.
        ScratchDir dir;
        // Nothing is asserted about the results, since a flipped byte may be harmless or fatal to
        // the file. The test fails only if a reader crashes, hangs or lets an exception escape.
        // With five fixtures and 150 rounds it reads 750 files.
        std::mt19937 random(7);
        for (const char* fixture : { "xlwt.xls", "libreoffice.xls", "binary.xlsb", "ghostscript.pdf", "pandoc.docx" }) {
            const std::string original = fixture_bytes(fixture);
            const std::string_view extension
                = std::string_view(fixture).substr(std::string_view(fixture).rfind('.') + 1);
            for (int round = 0; round < 150; ++round) {
                // A fresh copy in each round keeps damage from piling up, so a failure comes from
                // at most eight changed bytes.
                std::string bytes = original;
                const int flips = std::uniform_int_distribution<int>(1, 8)(random);
                // A position may be drawn twice, or the new byte may equal the old one, so fewer
                // bytes may change than flips says. The right side of an assignment is evaluated
                // first since C++17, so the value is drawn before the position, and the sequence
                // stays repeatable.
                for (int k = 0; k < flips; ++k)
                    bytes[std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(random)]
                        = static_cast<char>(random());
                const auto path = dir.write("flipped." + std::string(extension), bytes);
                if (extension == "pdf")
                    (void)extract_pdf_text(path);
                else if (extension == "docx")
                    (void)extract_docx_text(path);
                else
                    (void)extract_spreadsheet_text(path);
            }
        }
    }

    // ---- compound-file chains --------------------------------------------------------------------------

    std::uint32_t get_u32(const std::string& b, std::size_t at)
    {
        std::uint32_t v = 0;
        for (std::size_t i = 4; i-- > 0;)
            v = (v << 8) | static_cast<unsigned char>(b[at + i]);
        return v;
    }
    // Overwrites four bytes in place, lowest first, so the length of the file and all other
    // offsets stay as they were.
    void set_u32(std::string& b, std::size_t at, std::uint32_t v)
    {
        for (std::size_t i = 0; i < 4; ++i)
            b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFFU);
    }

    // Offset of a sector's allocation-table entry in a version-3 file (512-byte sectors) whose table fits
    // in its first table sector.
    std::size_t fat_entry(const std::string& b, std::uint32_t sector)
    {
        // The header fills the first 512 bytes, so sector n starts at (n + 1) * 512. The field at
        // 0x4C holds the number of the first table sector. With the table in sector 2, the entry
        // of sector 5 is at 3 * 512 + 20 = 1556. One table sector holds 128 entries, so sector
        // must be below 128.
        return (get_u32(b, 0x4C) + 1) * 512 + 4 * std::size_t { sector };
    }

    // Looks through the four 128-byte entries of the first directory sector only, so the entry
    // must be among them. Names are stored as UTF-16, hence the zero bytes and the explicit length
    // of 16, without which the string would end after the "W". The start sector is at 0x74 in the
    // entry. If nothing matches, the test is marked as failed and 0 is returned, so the caller
    // carries on.
    std::uint32_t workbook_stream_start(const std::string& b)
    {
        const std::size_t dir = (get_u32(b, 0x30) + 1) * 512;
        for (std::size_t e = dir; e < dir + 512; e += 128)
            if (b.compare(e, 16, std::string("W\0o\0r\0k\0b\0o\0o\0k\0", 16)) == 0)
                return get_u32(b, e + 0x74);
        ADD_FAILURE() << "no Workbook entry";
        return 0;
    }

    TEST(DamagedInput, CompoundFileChainsThatLoopOrLeaveTheFileGiveErrors)
    {
        ScratchDir dir;
        const std::string original = fixture_bytes("xlwt.xls");
        // fat_entry reaches only the first table sector, so with more of them the damage could
        // land in the wrong place and the cases would prove nothing.
        ASSERT_EQ(get_u32(original, 0x2C), 1U) << "the fixture should have one allocation-table sector";

        // The damage function edits a copy of the file in place, and error is the complete text
        // expected afterwards.
        struct Case {
            const char* what;
            std::function<void(std::string&)> damage;
            const char* error;
        };
        // A table entry names the next sector of its chain, so one changed number is enough for a
        // loop, a jump or an early end. The first case counts on start + 3 being a sector of the
        // stream, so that the loop closes after several steps, while the second closes at once.
        // 0xFFFFFFFE marks the end of a chain, which leaves the stream shorter than its recorded
        // size. The last case changes the header instead, so the table itself cannot be read.
        const Case cases[] = {
            { "stream loops back to its first sector",
                [](std::string& b) {
                    const auto start = workbook_stream_start(b);
                    set_u32(b, fat_entry(b, start + 3), start);
                },
                "Invalid xls workbook: sector chain loops in the compound document" },
            { "stream sector points at itself",
                [](std::string& b) {
                    const auto start = workbook_stream_start(b);
                    set_u32(b, fat_entry(b, start), start);
                },
                "Invalid xls workbook: sector chain loops in the compound document" },
            { "directory loops",
                [](std::string& b) {
                    const auto first_dir = get_u32(b, 0x30);
                    set_u32(b, fat_entry(b, first_dir), first_dir);
                },
                "Invalid xls workbook: sector chain loops in the compound document" },
            { "stream jumps past the table",
                [](std::string& b) { set_u32(b, fat_entry(b, workbook_stream_start(b)), 0x00FFFFF0); },
                "Invalid xls workbook: broken sector chain in the compound document" },
            { "stream ends early",
                [](std::string& b) { set_u32(b, fat_entry(b, workbook_stream_start(b)), 0xFFFFFFFE); },
                "Invalid xls workbook: stream is truncated in the compound document" },
            { "allocation table lies past the end", [](std::string& b) { set_u32(b, 0x4C, 0x00FFFFF0); },
                "Invalid xls workbook: compound document is truncated" },
        };
        for (const auto& c : cases) {
            std::string bytes = original;
            c.damage(bytes);
            const auto text = extract_spreadsheet_text(dir.write("chain.xls", bytes));
            ASSERT_FALSE(text) << c.what;
            EXPECT_EQ(text.error(), c.error) << c.what;
        }
    }

    TEST(DamagedInput, DamagedSheetRecordsLeaveOnlyThatSheetOut)
    {
        const auto text = extract_spreadsheet_text(document_fixture("damaged_sheet.xlsb"));
        ASSERT_TRUE(text) << text.error();
        // The damaged sheet leaves no heading behind. An empty sheet still gets its heading, and
        // the other one shows three rows of two columns joined by a tab, so its empty middle row
        // is a lone tab.
        EXPECT_EQ(*text, "\n--- Sheet: Empty ---\n\n--- Sheet: 日本語 ---\nデータ\t\n\t\n\t42\n");

        // A sheet claiming a value in every cell of the grid is left out rather than filling memory.
        const auto flooded = extract_spreadsheet_text(document_fixture("flooded.ods"));
        ASSERT_TRUE(flooded) << flooded.error();
        // The expected text comes from the intact workbook with the Offset sheet cut out, from its
        // heading up to the heading of the next sheet. This relies on the 日本語 sheet following
        // Offset in the file; if the Offset heading were not found, erase would throw.
        std::string without_offset = extract_spreadsheet_text(document_fixture("libreoffice.ods")).value();
        const auto offset_block = without_offset.find("\n--- Sheet: Offset ---\n");
        without_offset.erase(offset_block, without_offset.find("\n--- Sheet: 日本語") - offset_block);
        EXPECT_EQ(*flooded, without_offset);

        // A sheet whose position in the stream lies past its end.
        std::string bytes = fixture_bytes("empty_first.xls");
        // Sector n starts at (n + 1) * 512, as in fat_entry. The walk below reads straight on from
        // there without following the chain, so the records it needs must lie in consecutive
        // sectors.
        const std::size_t stream = (workbook_stream_start(bytes) + 1) * 512;
        // Walk the globals' records to the second BOUNDSHEET (type 0x0085), whose body starts with the
        // sheet's offset, and move that sheet away.
        int seen = 0;
        // A record starts with two 16-bit numbers, its type and the length of its body, which one
        // little-endian read returns as the low and high halves. A head of 0x00080085 is a sheet
        // record with 8 body bytes, so the next record is 12 bytes further on. The position grows
        // by at least 4 each time, so the walk ends even on zero bytes.
        for (std::size_t at = stream; at + 4 <= bytes.size();) {
            const std::uint32_t head = get_u32(bytes, at);
            const std::uint32_t type = head & 0xFFFFU;
            if (type == 0x000A)
                break;
            // The counter goes up only for sheet records, because && skips the increment for other
            // types. The body follows the 4-byte head, so the offset is at at + 4. The new value
            // lies far past the end of the file but stays positive as a signed 32-bit number.
            if (type == 0x0085 && ++seen == 2) {
                set_u32(bytes, at + 4, 0x7FFFFFF0);
                break;
            }
            at += 4 + (head >> 16);
        }
        // Confirms that the second sheet was found and changed; otherwise the check below would
        // run on an undamaged file.
        ASSERT_EQ(seen, 2);
        ScratchDir dir;
        const auto moved = extract_spreadsheet_text(dir.write("moved.xls", bytes));
        ASSERT_TRUE(moved) << moved.error();
        // The workbook as a whole still reads successfully, and only the moved sheet is missing
        // from the text.
        EXPECT_EQ(*moved, "\n--- Sheet: Empty ---\n");
    }

} // namespace
} // namespace kestrune
