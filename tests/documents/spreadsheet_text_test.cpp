/*
 * Checks that xlsx, xls, xlsb and ods workbooks come out as plain text, with a header line for
 * each sheet that can be read, tabs between cells and a newline after each row. Stored fixtures
 * are compared whole, while small packages zipped in memory isolate single cases of sheet XML and
 * ods content. Number formatting and the sheet writer are also called directly, the writer against
 * a naive layout of the same cells. Files made here go into a scratch directory before they are
 * extracted by path.
 */
#include "documents/spreadsheet_text.hpp"
#include "documents/workbook.hpp"
#include "tools/zip_writer.hpp"

#include "extract_fixtures.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <random>
#include <tuple>

namespace kestrune {
namespace {

    using test::document_fixture;
    using test::fixture_bytes;
    using test::ScratchDir;

    // The same flat spreadsheet saved by LibreOffice in its three formats. LibreOffice stores booleans as
    // numbers, so TRUE shows as 1; a date is a serial number in the Excel formats and ISO text in ods.
    std::string libreoffice_book(std::string_view date)
    {
        // Every row of a sheet is as wide as its used range, so short rows end in tabs: "alpha"
        // has three filled cells in a four-column sheet and keeps one tab for the fourth. A sheet
        // without cells gives its header alone.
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

    // One fixture and the whole text expected from it. The fixture's name also becomes the test's
    // name, so it must be unique in the list.
    struct WorkbookCase {
        const char* fixture;
        std::string expected;
    };

    // GoogleTest finds this overload through the argument's namespace and uses it to describe a
    // parameter. Without it, a failure would show the raw bytes of the struct.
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

    // Nine cells with no tab or newline at the end, because each fixture adds further columns of
    // its own: one more makes ten in the openpyxl book, two more make eleven in the xlwt book. The
    // row below it is padded to the same width.
    const std::string KINDS_ROW = "true\tfalse\t#N/A\t#DIV/0!\t45306\t45306.5\t3\t0.1\t-7";
    // The used range is three rows by two columns. The middle row has no cells but still takes a
    // line, with the one tab that separates two columns.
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
                        // 6000 kana take 12000 bytes as UTF-16, and the 9000 Latin letters below
                        // take at least one byte each. Both exceed the 8224 bytes that one xls
                        // record can hold, so reading them whole means joining a string that runs
                        // on into further records.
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
            // "libreoffice.xlsx" becomes "libreoffice_xlsx". The extension has to stay in the
            // name, as three fixtures differ in nothing else.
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
            // The blank line is the newline that opens the second header, not a row of the empty
            // sheet.
            EXPECT_EQ(*text, "\n--- Sheet: Empty ---\n\n--- Sheet: Second ---\n1\tx\n") << fixture;
        }
    }

    TEST(SpreadsheetText, FormulasSavedWithoutResultsAreEmptyCellsOfAReadSheet)
    {
        // Written by openpyxl, which stores every formula with an empty result; the sheet holding them comes
        // first, with its header and the other cells of the formulas' rows.
        const auto text = extract_spreadsheet_text(document_fixture("uncalculated_formulas.xlsx"));
        ASSERT_TRUE(text) << text.error();
        // The range is four columns wide because of the header row, so "pen" ends in a tab where
        // its total would be and "Sum" is followed by three tabs.
        EXPECT_EQ(*text,
            "\n--- Sheet: Orders ---\n"
            "Item\tPrice\tQty\tTotal\n"
            "pen\t2\t3\t\n"
            "ink\t5\t1\t\n"
            "Sum\t\t\t\n"
            "\n--- Sheet: Notes ---\n"
            "checked\n");
    }

    TEST(SpreadsheetText, SheetWhosePartIsMissingIsLeftOutEntirely)
    {
        const auto text = extract_spreadsheet_text(document_fixture("missing_sheet.xlsx"));
        ASSERT_TRUE(text) << text.error();
        // A sheet that cannot be found leaves neither a header nor an error behind, and the sheet
        // after it is still read.
        EXPECT_EQ(*text, "\n--- Sheet: One ---\n1\n\n--- Sheet: Three ---\n3\n");
    }

    TEST(SpreadsheetText, UnknownExtensionTriesEveryFormat)
    {
        ScratchDir dir;
        for (const char* fixture : { "libreoffice.xls", "openpyxl.xlsx", "binary.xlsb", "libreoffice.ods" }) {
            // The same bytes are read once under an extension that names no format and once under
            // their own. Equal texts show that trying the formats in turn settles on the right
            // reader for all four of them.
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
        // The three names cover a foreign extension, no extension and one that suggests a package.
        // The content is the same plain text each time, so the message must not depend on the
        // name.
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
        // The extension names a known format, yet the answer is the system's error for a missing
        // file, number 2 on Linux, and not a complaint about the format.
        const auto text = extract_spreadsheet_text("/nonexistent/kestrune/book.xlsx");
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), "No such file or directory (os error 2)");
    }

    TEST(CellDisplay, NumbersUseTheShortestDecimalFormWithoutExponent)
    {
        // Shortest means the fewest digits that still read back as the same double, hence sixteen
        // threes for one third. The exponent is always written out: 1.5e-7 gets six zeros after
        // the point, and the largest double is 17 digits followed by 292 zeros, 309 digits in all.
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
        // Bit 1 marks an integer kept in the upper 30 bits, and bit 0 asks for a division by 100.
        // Here 3 shifted left by two, plus the integer flag, is 14, which decodes back to 3.
        EXPECT_EQ(display_rk((3U << 2) | 2U), "3");
        // The integer is signed: -42 times 4 is -168, and with the flag set it is -166. Shifting
        // that right by two with the sign kept gives -42, while an unsigned shift would give a
        // huge positive number.
        EXPECT_EQ(display_rk(static_cast<std::uint32_t>(-42 * 4) | 2U), "-42");
        // Both flags are set, so the stored 25 is an integer to be divided by 100.
        EXPECT_EQ(display_rk((25U << 2) | 3U), "0.25");
        // 1.5 as a double has the high word 0x3FF80000; the low 34 bits are dropped.
        EXPECT_EQ(display_rk(0x3FF80000U), "1.5");
        // Bit 0 alone means a double divided by 100, so 1.5 becomes 0.015. The flag bits must be
        // cleared before the rest is taken as the double's high word.
        EXPECT_EQ(display_rk(0x3FF80000U | 1U), "0.015");
    }

    TEST(CellDisplay, HugeUsedRangeMakesTheSheetUnreadableInsteadOfExhaustingMemory)
    {
        // In file order and out of it: either writer stops at the second corner and nothing is written.
        for (const bool reversed : { false, true }) {
            std::string out;
            append_sheet(out, "Corners", [&](SheetWriter& writer) -> Status {
                // The two corners span 1048576 rows by 16384 columns. Laid out in full that is
                // over 17 thousand million positions for two cells, nearly all of them bare tabs.
                const std::pair<std::uint32_t, std::uint32_t> corners[] = { { 0, 0 }, { 1048575, 16383 } };
                for (std::size_t i = 0; i < 2; ++i) {
                    const auto [row, col] = corners[reversed ? 1 - i : i];
                    if (!writer.add(row, col, "x"))
                        return fail("stopped");
                }
                return {};
            });
            // The header must be gone as well, not just the rows, so a sheet that fails leaves no
            // trace in the output.
            EXPECT_TRUE(out.empty()) << reversed;
        }
    }

    using Grid = std::map<std::pair<std::uint32_t, std::uint32_t>, std::string>;

    // The used range written out naively: every position from the first to the last row and column.
    std::string naive_rows(const Grid& grid)
    {
        // The minimums start at the largest value and the maximums at zero, so the first cell sets
        // all four bounds. Rows and columns outside them are never written, which is why a sheet
        // may start anywhere.
        std::uint32_t r0 = UINT32_MAX, r1 = 0, c0 = UINT32_MAX, c1 = 0;
        for (const auto& [pos, text] : grid) {
            r0 = std::min(r0, pos.first), r1 = std::max(r1, pos.first);
            c0 = std::min(c0, pos.second), c1 = std::max(c1, pos.second);
        }
        std::string out;
        for (std::uint32_t r = r0; !grid.empty() && r <= r1; ++r) {
            for (std::uint32_t c = c0; c <= c1; ++c) {
                // The tab goes before each column but the first, so a row of n columns has n - 1
                // tabs, however many of its cells are filled.
                if (c > c0)
                    out.push_back('\t');
                // A position without a cell adds no text but has already received its tab, which
                // keeps later cells in their columns.
                if (auto it = grid.find({ r, c }); it != grid.end())
                    out += it->second;
            }
            out.push_back('\n');
        }
        return out;
    }

    TEST(SheetLayout, RowsWidenedInPlaceMatchTheSortedLayoutWhateverTheCellOrder)
    {
        // Cells in order are laid out in place at the end; shuffled ones (with repeated positions) go through
        // the sorting writer. Both must give the used range exactly, gaps, ragged rows and empty texts included.
        std::mt19937 random(19);
        // The seed is fixed and the generator's sequence is set by the C++ standard, so each run
        // checks the same 200 grids and a failing round can be repeated.
        for (int round = 0; round < 200; ++round) {
            std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>> cells;
            // The count runs from 0 to 39, so some rounds may have no cells at all, and the sheet
            // is then expected to be its header alone.
            const int count = static_cast<int>(random() % 40);
            for (int i = 0; i < count; ++i) {
                // Rows fall in 3 to 14 and columns in 2 to 10, only 108 positions, so repeats are
                // common. Neither range starts at zero, which catches a layout that counts from
                // the grid's origin instead of the first used cell.
                const auto row = static_cast<std::uint32_t>(3 + random() % 12);
                const auto col = static_cast<std::uint32_t>(2 + random() % 9);
                // The length is 0 to 3, so a cell can exist with an empty text and still widen the
                // range. The letter follows the order of insertion, which lets a mismatch show
                // which of several cells at one position was kept.
                cells.emplace_back(row, col, std::string(random() % 4, static_cast<char>('a' + i % 26)));
            }
            // The last cell at a position wins.
            Grid last;
            for (const auto& [row, col, text] : cells)
                last[{ row, col }] = text;
            const std::string expected = naive_rows(last);
            std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>> sorted;
            // The map iterates by row and then by column, so this list is in file order and has no
            // repeated positions.
            for (const auto& [pos, text] : last)
                sorted.emplace_back(pos.first, pos.second, text);
            for (const auto* order : { &cells, &sorted }) {
                // Text already in the output has to survive, so the sheet is appended to a
                // non-empty string.
                std::string out = "before";
                append_sheet(out, "S", [&](SheetWriter& writer) -> Status {
                    for (const auto& [row, col, text] : *order)
                        if (!writer.add(row, col, text))
                            return fail("stopped");
                    return {};
                });
                EXPECT_EQ(out, "before\n--- Sheet: S ---\n" + expected) << "round " << round;
            }
        }
    }

    // A package of the given parts, in the given order.
    std::string package(const std::vector<std::pair<std::string, std::string>>& parts)
    {
        // EXPECT is used here because ASSERT returns without a value and cannot be used in a
        // function that returns a string. The archive must be finished before its bytes are taken,
        // since that step writes the directory at its end.
        ZipWriter zip;
        for (const auto& [name, body] : parts) {
            EXPECT_TRUE(zip.start_file(name, ZIP_FILE_MODE, ZipTimestamp {}));
            EXPECT_TRUE(zip.write_file_data(body));
        }
        EXPECT_TRUE(zip.finish());
        return zip.take_bytes();
    }

    // These are string views, which cannot be joined to a string with a plus sign, so the
    // functions below convert them first.
    constexpr std::string_view MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    constexpr std::string_view REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

    // A workbook of one sheet "Data" whose part is the given XML, with the shared-string table stored after
    // the sheet in the package.
    std::string one_sheet_xlsx(const std::string& sheet_part, const std::vector<std::string>& shared_items)
    {
        const std::string rels_ns = "http://schemas.openxmlformats.org/package/2006/relationships";
        std::string sst = "<sst xmlns=\"" + std::string(MAIN_NS) + "\">";
        // An item that already starts with <si> goes in as it stands, which lets a test supply
        // rich text. Any other item is wrapped without escaping, so it must not contain markup
        // characters.
        for (const auto& item : shared_items)
            sst += item.starts_with("<si>") ? item : "<si><t>" + item + "</t></si>";
        sst += "</sst>";
        // The parts form a chain: the package relationships lead to the workbook, its sheet names
        // rId1, and the workbook's own relationships turn that id into the sheet's path. Both
        // relationship parts use rId1 without conflict, because ids count only within their part.
        // Targets are relative to the folder of the part they belong to.
        return package({
            { "_rels/.rels",
                "<Relationships xmlns=\"" + rels_ns + "\"><Relationship Id=\"rId1\" Type=\"" + std::string(REL_NS)
                    + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>" },
            { "xl/workbook.xml",
                "<workbook xmlns=\"" + std::string(MAIN_NS) + "\" xmlns:r=\"" + std::string(REL_NS)
                    + "\"><sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>" },
            { "xl/_rels/workbook.xml.rels",
                "<Relationships xmlns=\"" + rels_ns + "\"><Relationship Id=\"rId1\" Type=\"" + std::string(REL_NS)
                    + "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\""
                    + std::string(REL_NS) + "/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>" },
            { "xl/worksheets/sheet1.xml", sheet_part },
            { "xl/sharedStrings.xml", sst },
        });
    }

    // The given rows are inserted unescaped, so they must be XML already. The UTF-16 test relies
    // on the declaration at the start, which it cuts off and replaces.
    std::string worksheet(std::string_view sheet_data)
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<worksheet xmlns=\"" + std::string(MAIN_NS)
            + "\"><sheetData>" + std::string(sheet_data) + "</sheetData></worksheet>";
    }

    // The expected rows leave out the header line, which the test puts in front of them.
    struct SheetCase {
        const char* what;
        std::string sheet_data;
        std::optional<std::string> rows; // nothing: the sheet is left out
        const char* cut_before = nullptr; // the part ends where this text starts
    };

    TEST(XlsxSheet, CellsReadAsTheyStreamGiveTheUsedRange)
    {
        // Cells refer to these by index from zero: 0 is "zero", and 1 is two runs that join to "a
        // b", with the space kept from the second run.
        const std::vector<std::string> shared
            = { "zero", "<si><r><t>a</t></r><r><rPr/><t xml:space=\"preserve\"> b</t></r></si>" };
        // In the third case the cell after C1 has no reference and so becomes D1, and the next row
        // starts again at column A. In the decoding case _x0043_ turns into C, a written line end
        // of two characters becomes one newline, the carriage return given as &#13; stays, and an
        // unknown entity is left as it was. In the case of empty results the range starts at B1,
        // so eight cells give seven tabs and column A does not appear.
        const SheetCase cases[] = {
            { "rows and cells out of order, a repeated position keeps its last cell",
                R"(<row r="3"><c r="B3"><v>3</v></c></row><row r="1"><c r="C1"><v>1</v></c><c r="A1"><v>0</v></c></row>)"
                R"(<row r="3"><c r="B3"><v>4</v></c></row>)",
                "0\t\t1\n\t\t\n\t4\t\n" },
            { "a sheet that starts at C3, with an empty row between",
                R"(<row r="3"><c r="C3"><v>1</v></c></row><row r="5"><c r="D5"><v>2</v></c></row>)", "1\t\n\t\n\t2\n" },
            { "cells and rows without references follow the ones before",
                R"(<row><c><v>1</v></c><c r="C1"><v>3</v></c><c><v>4</v></c></row><row><c><v>5</v></c></row>)",
                "1\t\t3\t4\n5\t\t\t\n" },
            { "inline strings and rich-text runs, phonetic runs left out, shared strings stored after the sheet",
                R"(<row><c t="inlineStr"><is><r><t>rich </t></r><r><rPr/><t>text</t></r><rPh><t>ph</t></rPh></is></c>)"
                R"(<c t="s"><v>1</v></c><c t="s"><v>0</v></c></row>)",
                "rich text\ta b\tzero\n" },
            { "references, CDATA sections and line ends decoded as written",
                "<row><c t=\"str\"><v>&lt;&amp;&#x41;&#66;<![CDATA[<c>]]>_x0043_</v></c>"
                "<c t=\"str\"><v>a\r\nb&#13;c&unknown;</v></c></row>",
                "<&AB<c>C\ta\nb\rc&unknown;\n" },
            { "a cell longer than one read of the part",
                "<row><c t=\"str\"><v>" + std::string(300000, 'x') + "</v></c><c><v>1</v></c></row>",
                std::string(300000, 'x') + "\t1\n" },
            { "empty results of every type are empty cells at their positions",
                R"(<row><c r="B1"><f>1+1</f><v></v></c><c t="n"><f>A1</f><v/></c><c t="b"><f>TRUE()</f><v></v></c>)"
                R"(<c t="s"><v></v></c><c t="e"><f>1/0</f><v/></c><c t="str"><f>""</f><v></v></c><c><v> </v></c>)"
                R"(<c><v>1</v></c></row><row><c r="B2"><f>B1</f><v></v></c></row>)",
                "\t\t\t\t\t\t\t1\n\t\t\t\t\t\t\t\n" },
            { "a cell with a bad value", R"(<row><c><v>1</v></c><c><v>one</v></c></row>)", std::nullopt },
            { "XML cut short after good rows", R"(<row><c><v>1</v></c></row><row><c><v>2</v></c></row>)", std::nullopt,
                "</c></row></sheetData>" },
            { "cells at opposite corners of the grid",
                R"(<row r="1"><c r="A1"><v>1</v></c></row><row r="1048576"><c r="XFD1048576"><v>2</v></c></row>)",
                std::nullopt },
        };
        ScratchDir dir;
        for (const auto& c : cases) {
            // For a cut case everything from the given text onwards is dropped. That text must
            // occur in the sheet, since resizing to a position that was not found throws. It
            // includes </sheetData> so that it matches the end of the last row and not of the
            // first.
            std::string sheet = worksheet(c.sheet_data);
            if (c.cut_before)
                sheet.resize(sheet.find(c.cut_before));
            const auto text = extract_spreadsheet_text(dir.write("book.xlsx", one_sheet_xlsx(sheet, shared)));
            ASSERT_TRUE(text) << c.what << ": " << text.error();
            // A sheet that is left out does not fail the workbook: extraction succeeds and, with
            // no other sheet, the text is empty. One bad cell or a cut part therefore discards the
            // good rows before it too.
            EXPECT_EQ(*text, c.rows ? "\n--- Sheet: Data ---\n" + *c.rows : std::string()) << c.what;
        }
    }

    TEST(XlsxSheet, PartInUtf16GivesTheSameTextAsInUtf8)
    {
        // The accent is written as a character reference so that the XML itself stays plain ASCII.
        // The conversion below depends on that, as it only widens single bytes.
        const std::string utf8 = worksheet(R"(<row><c t="str"><v>caf&#233;</v></c><c t="s"><v>0</v></c></row>)");
        // A byte-order mark, then each ASCII character as a little-endian 16-bit unit.
        std::string utf16 = "\xFF\xFE";
        std::string_view rest(utf8);
        // The old declaration names UTF-8 and would contradict the new encoding, so everything up
        // to and including its "?>" is removed.
        rest.remove_prefix(rest.find("?>") + 2);
        for (char c : "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + std::string(rest)) {
            if (c == '\0')
                break;
            // The low byte comes first and the high byte is zero for ASCII, so "<" is stored as 3C
            // 00.
            utf16.push_back(c);
            utf16.push_back('\0');
        }
        ScratchDir dir;
        const auto a = extract_spreadsheet_text(dir.write("a.xlsx", one_sheet_xlsx(utf8, { "zero" })));
        const auto b = extract_spreadsheet_text(dir.write("b.xlsx", one_sheet_xlsx(utf16, { "zero" })));
        ASSERT_TRUE(a) << a.error();
        ASSERT_TRUE(b) << b.error();
        EXPECT_EQ(*a, "\n--- Sheet: Data ---\ncafé\tzero\n");
        EXPECT_EQ(*b, *a);
    }

    TEST(OdsContent, DamagedTableIsLeftOutAndDamagedXmlFailsTheWorkbook)
    {
        // The value "x" is not a number, so the table "Bad" is dropped along with its valid cells
        // 1 and 2. In "Good" the row and the cell are each repeated twice, and the row sits inside
        // a group.
        const std::string content
            = R"(<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
              R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">)"
              R"(<office:body><office:spreadsheet>)"
              R"(<table:table table:name="Bad"><table:table-row><table:table-cell office:value-type="float" office:value="1"/>)"
              R"(<table:table-cell office:value-type="float" office:value="x"><text:p>x</text:p></table:table-cell>)"
              R"(<table:table-cell office:value-type="float" office:value="2"/></table:table-row></table:table>)"
              R"(<table:table table:name="Good"><table:table-row-group><table:table-row table:number-rows-repeated="2">)"
              R"(<table:table-cell table:number-columns-repeated="2" office:value-type="string"><text:p>a<text:s text:c="2"/>)"
              R"(<text:span>b</text:span><office:annotation><text:p>note</text:p></office:annotation></text:p><text:p>c</text:p>)"
              R"(</table:table-cell></table:table-row></table:table-row-group></table:table>)"
              R"(</office:spreadsheet></office:body></office:document-content>)";
        ScratchDir dir;
        const auto text = extract_spreadsheet_text(dir.write("book.ods", package({ { "content.xml", content } })));
        ASSERT_TRUE(text) << text.error();
        // One cell reads "a", two spaces from the repeat count, "b", then a newline before its
        // second paragraph "c"; the annotation is left out. Newlines within a cell are not
        // escaped, so the two rows here take six lines.
        EXPECT_EQ(*text, "\n--- Sheet: Good ---\na  b\nc\ta  b\nc\na  b\nc\ta  b\nc\n");

        // The same document cut short after the good table: nothing of it is given.
        const std::string cut = content.substr(0, content.find("</office:spreadsheet>"));
        const auto damaged = extract_spreadsheet_text(dir.write("cut.ods", package({ { "content.xml", cut } })));
        ASSERT_FALSE(damaged);
        // Broken XML fails the whole workbook, unlike a bad value, which costs only its table.
        // Just the start of the message is compared, up to the name of the damaged part.
        EXPECT_TRUE(damaged.error().starts_with("Invalid ods workbook: content.xml: ")) << damaged.error();
    }

    TEST(OdsContent, TypedCellsWithoutTheirValuesAreEmptyCells)
    {
        // Formulas saved without being calculated: the value type is there, the value is not.
        const std::string content
            = R"(<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
              R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">)"
              R"(<office:body><office:spreadsheet><table:table table:name="Sums"><table:table-row>)"
              R"(<table:table-cell office:value-type="string"><text:p>Total</text:p></table:table-cell>)"
              R"(<table:table-cell table:formula="of:=1+1" office:value-type="float"/>)"
              R"(<table:table-cell table:formula="of:=0.5" office:value-type="percentage" office:value=""/>)"
              R"(<table:table-cell table:formula="of:=2" office:value-type="currency"/>)"
              R"(<table:table-cell table:formula="of:=1=1" office:value-type="boolean"/>)"
              R"(<table:table-cell office:value-type="float" office:value="3"/>)"
              R"(</table:table-row></table:table></office:spreadsheet></office:body></office:document-content>)";
        ScratchDir dir;
        const auto text = extract_spreadsheet_text(dir.write("book.ods", package({ { "content.xml", content } })));
        ASSERT_TRUE(text) << text.error();
        // Six cells give five tabs. The four between "Total" and 3 have a type but no value, or an
        // empty one as in the percentage cell, and each keeps its column instead of causing the
        // table to be dropped.
        EXPECT_EQ(*text, "\n--- Sheet: Sums ---\nTotal\t\t\t\t\t3\n");
    }

} // namespace
} // namespace kestrune
