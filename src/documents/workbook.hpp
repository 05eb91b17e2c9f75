#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// A workbook's shared strings, end to end in one text: a table of many short strings costs little more than
// their characters.
class StringTable {
public:
    void add(std::string_view text)
    {
        m_texts += text;
        m_ends.push_back(m_texts.size());
    }
    std::size_t size() const { return m_ends.size(); }
    std::string_view operator[](std::size_t i) const
    {
        const std::size_t begin = i == 0 ? 0 : m_ends[i - 1];
        return std::string_view(m_texts).substr(begin, m_ends[i] - begin);
    }
    void clear()
    {
        std::string().swap(m_texts);
        std::vector<std::size_t>().swap(m_ends);
    }

private:
    std::string m_texts;
    std::vector<std::size_t> m_ends;
};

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

// Writes one sheet's used range as it is read: one line per row, cells joined by tabs, the rows from the
// first to the last row and the columns from the first to the last column that hold a cell. Cells that arrive
// in order (by row, then column) go straight into the text, which is widened to the used range at the end,
// so a sheet costs little more than its text. A cell out of that order stops the writer; the reader then
// reads the sheet again into a sorting writer, where a later cell at a position replaces an earlier one.
class SheetWriter {
public:
    // Appends to `out` from its current end.
    SheetWriter(std::string& out, bool sorting);
    SheetWriter(const SheetWriter&) = delete;
    SheetWriter& operator=(const SheetWriter&) = delete;

    // False when the reader must stop: the cell is out of order for an in-order writer, or the used range
    // has grown too large (finish() then fails too).
    bool add(std::uint32_t row, std::uint32_t col, std::string_view text);

    // Lays the rows out over the used range. Fails when the range is too large.
    Status finish();

    // Whether add() stopped because of the order of the cells.
    bool out_of_order() const { return m_out_of_order; }

private:
    struct Row {
        std::uint32_t row;
        std::uint32_t first_col;
        std::uint32_t last_col;
        std::size_t end; // where the row's cells end in the text
    };
    struct Cell {
        std::uint32_t row;
        std::uint32_t col;
        std::size_t offset;
        std::size_t size;
    };

    bool grow_range(std::uint32_t row, std::uint32_t col);
    bool add_in_order(std::uint32_t row, std::uint32_t col, std::string_view text);

    std::string& m_out;
    std::size_t m_base;
    bool m_sorting;
    bool m_out_of_order = false;
    bool m_too_large = false;
    std::vector<Row> m_rows;
    std::uint32_t m_first_row = 0;
    std::uint32_t m_last_row = 0;
    std::uint32_t m_first_col = 0;
    std::uint32_t m_last_col = 0;
    // The sorting writer's cells and their texts.
    std::vector<Cell> m_cells;
    std::string m_texts;
};

// Reads one sheet's cells into the writer it is given; may be called a second time with a sorting writer.
using SheetReader = std::function<Status(SheetWriter&)>;

// Appends a sheet: its header and its rows, or nothing at all when the sheet cannot be read.
void append_sheet(std::string& out, std::string_view name, const SheetReader& read);

// Column letters ("A", "AB") and 1-based row digits of an A1 reference, to 0-based indexes. Fails on
// anything outside the grid a workbook can have.
bool parse_cell_reference(std::string_view ref, std::uint32_t& row, std::uint32_t& col);

} // namespace kestrune
