/*
 * Compares the text extracted from fixture workbooks, character by character, with what each
 * should show, then checks the cell and row helpers directly. The parameterised suite runs one
 * expected text per file format; the single tests cover sheets that are empty or missing, the
 * choice of reader by extension or by content, and error texts. Expected texts share one layout: a
 * blank line and a header for each sheet, then rows with tabs between cells, padded to the sheet's
 * widest row.
 */
#include "tools/extract/spreadsheet_text.hpp"
#include "tools/extract/workbook.hpp"

#include "extract_fixtures.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

    using test::document_fixture;
    using test::fixture_bytes;
    using test::ScratchDir;

    // The same flat spreadsheet saved by LibreOffice in its three formats. LibreOffice stores booleans as
    // numbers, so TRUE shows as 1; a date is a serial number in the Excel formats and ISO text in ods.
    std::string libreoffice_book(std::string_view date)
    {
        // The Data sheet is four columns wide, so each of its rows has three tabs, even the first,
        // whose last cell is empty. In Offset, x and 7 sit at opposite corners of a two by two
        // range, which puts the tab after x and before 7. Only the date cell differs between
        // formats.
        return "\n--- Sheet: Empty ---\n"
               "\n--- Sheet: Data ---\n"
               "Name\tValue\tNote\t\n"
               "alpha\t3\t0.1\t\n"
               "beta\t-42\t\t123456789012\n"
               "#DIV/0!\t#N/A\tjoined text\t6\n"
               "1\t"
            + std::string(date)
            + "\t0.25\t0.00000015\n"
              "\n--- Sheet: Offset ---\n"
              "x\t\n"
              "\t7\n"
              "\n--- Sheet: 日本語 ---\n"
              "こんにちは\t1\n";
    }

    struct WorkbookCase {
        const char* fixture;
        std::string expected;
    };

    // GoogleTest finds this overload by argument lookup and names the fixture in failure messages;
    // otherwise it would print the struct's raw bytes.
    void PrintTo(const WorkbookCase& c, std::ostream* os)
    {
        *os << c.fixture;
    }

    class WorkbookText : public ::testing::TestWithParam<WorkbookCase> { };

    TEST_P(WorkbookText, GivesEachSheetsHeaderAndTabSeparatedRows)
    {
        const auto& c = GetParam();
        const auto text = extract_spreadsheet_text(document_fixture(c.fixture));
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, c.expected);
    }

    // Nine cells without a line end, because each workbook appends its own last columns: one more
    // for openpyxl, two for xlwt. The following row is padded to match, with nine and ten tabs.
    const std::string KINDS_ROW = "true\tfalse\t#N/A\t#DIV/0!\t45306\t45306.5\t3\t0.1\t-7";
    // The middle row has no values, yet it keeps its line and its tab, so 42 stays in the third
    // row.
    const std::string JAPANESE_SHEET = "\n--- Sheet: 表 ---\n"
                                       "データ\t\n"
                                       "\t\n"
                                       "\t42\n";

    INSTANTIATE_TEST_SUITE_P(Fixtures, WorkbookText,
        ::testing::Values(WorkbookCase { "libreoffice.xlsx", libreoffice_book("45306") },
            WorkbookCase { "libreoffice.xls", libreoffice_book("45306") },
            WorkbookCase { "libreoffice.ods", libreoffice_book("2024-01-15") },
            // Real boolean and error cells, dates stored as numbers, a phonetic reading left out.
            WorkbookCase { "openpyxl.xlsx",
                "\n--- Sheet: Empty ---\n"
                "\n--- Sheet: Kinds ---\n"
                    + KINDS_ROW + "\ttext\n" + "漢字\t100000000000000000000\t\t\t\t\t\t\t\t\n" + JAPANESE_SHEET },
            WorkbookCase { "xlwt.xls",
                "\n--- Sheet: Empty ---\n"
                "\n--- Sheet: Kinds ---\n"
                    + KINDS_ROW + "\t123456789012\t0.00000015\n" + "text\t\t\t\t\t\t\t\t\t\t\n" + JAPANESE_SHEET
                    + "\n--- Sheet: Long ---\n" +
                    [] {
                        // The two cells hold 2000 * 3 = 6000 kana and 3000 * 3 = 9000 letters.
                        // Both need more bytes than the 8224 that one xls record can hold, so the
                        // reader has to join a string continued over several records. The sheet
                        // has a single column, hence no tabs.
                        std::string kana;
                        for (int i = 0; i < 2000; ++i)
                            kana += "あいう";
                        std::string latin;
                        for (int i = 0; i < 3000; ++i)
                            latin += "abc";
                        return kana + "\n" + latin + "\nend\n";
                    }() },
            // Assembled from the binary format's record layout: every cell record kind, inline and shared
            // strings (one rich, with a phonetic run), formula results.
            WorkbookCase { "binary.xlsb",
                "\n--- Sheet: Empty ---\n"
                "\n--- Sheet: Kinds ---\n"
                "3\t-42\t0.25\t0.1\ttrue\tfalse\t#DIV/0!\t#N/A\n"
                "inline\tshared\t漢字\tformula text\t45306.5\ttrue\t#NUM!\t\n"
                "\n--- Sheet: 日本語 ---\n"
                "データ\t\n"
                "\t\n"
                "\t42\n" }),
        [](const auto& param_info) {
            // GoogleTest accepts only letters, digits and underscores in these names, so
            // libreoffice.xlsx becomes libreoffice_xlsx. Only dots are replaced: a fixture name
            // with a hyphen would need more here. Names must also stay unique within the suite.
            std::string name = param_info.param.fixture;
            for (char& ch : name)
                if (ch == '.')
                    ch = '_';
            return name;
        });

    TEST(SpreadsheetText, EmptyFirstSheetKeepsItsHeaderBeforeTheNextSheet)
    {
        for (const char* fixture : { "empty_first.xlsx", "empty_first.xls" }) {
            const auto text = extract_spreadsheet_text(document_fixture(fixture));
            ASSERT_TRUE(text) << fixture << ": " << text.error();
            EXPECT_EQ(*text, "\n--- Sheet: Empty ---\n\n--- Sheet: Second ---\n1\tx\n") << fixture;
        }
    }

    TEST(SpreadsheetText, SheetWhosePartIsMissingIsLeftOutEntirely)
    {
        // The extraction still succeeds: the sheets on both sides keep their headers and order,
        // and neither a header nor an error marks the gap.
        const auto text = extract_spreadsheet_text(document_fixture("missing_sheet.xlsx"));
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, "\n--- Sheet: One ---\n1\n\n--- Sheet: Three ---\n3\n");
    }

    TEST(SpreadsheetText, UnknownExtensionTriesEveryFormat)
    {
        ScratchDir dir;
        // All four contents are written under the same name, so only the bytes can tell the
        // formats apart. The text must equal what the fixture gives under its own extension.
        for (const char* fixture : { "libreoffice.xls", "openpyxl.xlsx", "binary.xlsb", "libreoffice.ods" }) {
            const auto path = dir.write("workbook.data", fixture_bytes(fixture));
            const auto renamed = extract_spreadsheet_text(path);
            const auto original = extract_spreadsheet_text(document_fixture(fixture));
            ASSERT_TRUE(renamed) << fixture << ": " << renamed.error();
            EXPECT_EQ(*renamed, *original) << fixture;
        }
        // Upper-case extensions choose the same reader as lower-case ones.
        const auto upper = extract_spreadsheet_text(dir.write("BOOK.XLSX", fixture_bytes("openpyxl.xlsx")));
        ASSERT_TRUE(upper) << upper.error();
        EXPECT_EQ(*upper, extract_spreadsheet_text(document_fixture("openpyxl.xlsx")).value());
    }

    TEST(SpreadsheetText, UnknownExtensionWithNoReadableFormatCannotBeDetected)
    {
        ScratchDir dir;
        // Covers a foreign extension, none at all and that of a container format. The caller gets
        // one general message, not the complaint of whichever reader was tried last.
        for (const char* name : { "notes.txt", "noextension", "archive.zip" }) {
            const auto text = extract_spreadsheet_text(dir.write(name, "just some words, not a workbook\n"));
            ASSERT_FALSE(text) << name;
            EXPECT_EQ(text.error(), "Cannot detect file format") << name;
        }
        // A Word document is a ZIP package too, but not a workbook.
        const auto docx = extract_spreadsheet_text(dir.write("report.bin", fixture_bytes("pandoc.docx")));
        ASSERT_FALSE(docx);
        EXPECT_EQ(docx.error(), "Cannot detect file format");
    }

    TEST(SpreadsheetText, MissingFileGivesTheSystemsErrorText)
    {
        // The extension is a known one here, so the failure to open the file is reported as such
        // and not as an undetected format.
        const auto text = extract_spreadsheet_text("/nonexistent/kestrune/book.xlsx");
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), "No such file or directory (os error 2)");
    }

    TEST(CellDisplay, NumbersUseTheShortestDecimalFormWithoutExponent)
    {
        // The digits are the fewest that read back as the same double, with zeros filling the
        // places an exponent would cover: 1.5e-7 takes eight decimals, and the largest double is
        // 17 digits plus 292 zeros, 309 in all.
        const std::pair<double, std::string> cases[] = {
            { 3.0, "3" },
            { 0.1, "0.1" },
            { -0.5, "-0.5" },
            { 1.0 / 3.0, "0.3333333333333333" },
            { 1e20, "100000000000000000000" },
            { 1.5e-7, "0.00000015" },
            { 123456789012.0, "123456789012" },
            { 45306.5, "45306.5" },
            { 0.0, "0" },
            { 1.7976931348623157e308, "17976931348623157" + std::string(292, '0') },
        };
        for (const auto& [value, shown] : cases)
            EXPECT_EQ(display_number(value), shown) << value;
    }

    TEST(CellDisplay, CompactBinaryNumbersDecodeAllFourForms)
    {
        // Bit 1 marks a signed integer in the upper 30 bits, and bit 0 asks for a division by 100.
        // So (25 << 2) | 3 is the integer 25 shown as 0.25, and with bit 0 alone the double 1.5
        // becomes 0.015.
        EXPECT_EQ(display_rk((3U << 2) | 2U), "3");
        // The decoder must keep the sign when it drops the two flag bits, or -42 would come out as
        // a large positive number.
        EXPECT_EQ(display_rk(static_cast<std::uint32_t>(-42 * 4) | 2U), "-42");
        EXPECT_EQ(display_rk((25U << 2) | 3U), "0.25");
        // 1.5 as a double has the high word 0x3FF80000; the low 34 bits are dropped.
        EXPECT_EQ(display_rk(0x3FF80000U), "1.5");
        EXPECT_EQ(display_rk(0x3FF80000U | 1U), "0.015");
    }

    TEST(CellDisplay, HugeUsedRangeMakesTheSheetUnreadableInsteadOfExhaustingMemory)
    {
        SheetCells corners;
        // Two cells at the far corners of a full sheet span 1048576 rows by 16384 columns, about
        // 17 billion cells once padded. The range has to be judged before any row is written,
        // since the output must still be empty after the refusal.
        corners.cells.push_back({ 0, 0, "a" });
        corners.cells.push_back({ 1048575, 16383, "z" });
        std::string out;
        EXPECT_FALSE(append_sheet_rows(out, corners));
        EXPECT_TRUE(out.empty());
    }

} // namespace
} // namespace kestrune
