#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// One cell that holds a value, already in the text form the extracted sheet shows.
struct SheetCell {
    std::uint32_t row = 0;
    std::uint32_t col = 0;
    std::string text;
};

// The cells of one sheet in the order the file gives them. A later cell at the same position replaces an
// earlier one.
struct SheetCells {
    std::vector<SheetCell> cells;
};

// One sheet as a workbook reader found it: its name and either its cells or why they could not be read.
struct WorkbookSheet {
    std::string name;
    Result<SheetCells> cells;
};

using Workbook = std::vector<WorkbookSheet>;

// Largest used range (rows x columns) a sheet may span. A tiny file can name cells at opposite corners of
// the grid; writing out billions of empty cells would exhaust memory, so such a sheet counts as unreadable.
inline constexpr std::uint64_t MAX_SHEET_RANGE_CELLS = std::uint64_t { 1 } << 26;

// Display forms shared by every format.
std::string display_number(double value);
std::string display_integer(std::int64_t value);
inline std::string display_bool(bool value)
{
    return value ? "true" : "false";
}

// The display form of a binary error code as the binary workbook formats store it; an unknown code gives
// the empty view (the caller treats the record as damaged).
std::string_view binary_error_code_text(std::uint8_t code);

// Decodes an RK number (a compact number form of the binary formats): the whole-number forms give their
// digits, the others the shortest decimal form.
std::string display_rk(std::uint32_t rk);

// Writes one sheet's used range: one line per row, cells joined by tabs. Fails when the range is too large.
Status append_sheet_rows(std::string& out, SheetCells cells);

// Column letters ("A", "AB") and 1-based row digits of an A1 reference, to 0-based indexes. Fails on
// anything outside the grid a workbook can have.
bool parse_cell_reference(std::string_view ref, std::uint32_t& row, std::uint32_t& col);

} // namespace kestrune
