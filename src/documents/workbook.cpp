/*
 * Formats cell values as text and lays out sheets as tab-separated rows. append_sheet writes the
 * heading and lets the caller's callback feed cells to a SheetWriter, which appends straight to
 * the shared output string. Cells that arrive out of order make it discard the rows and run the
 * callback again with a writer that collects and sorts. finish() then pads the rows in place to
 * the used range. Writers keep offsets into the output, so nothing else may change that string
 * until finish() returns.
 */
#include "documents/workbook.hpp"

#include "documents/spreadsheet_text.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace kestrune {

// Rebuilds the decimal form from the digits and exponent of the scientific one: 1234.5 prints as
// "1.2345e+03", giving digits "12345" and point 4, hence "1234.5".
std::string display_number(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";

    // The shortest digits that read back as the same double, then written out without an exponent
    // (0.0000001 and 100000000000000000000, never 1e-07 or 1e+20).
    char buf[64];
    // The shortest form of a double takes far fewer than 64 characters, so the conversion cannot
    // run out of room.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const std::size_t e_pos = sci.find('e');
    const std::string_view mantissa = sci.substr(0, e_pos);
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    if (!exp_text.empty() && exp_text.front() == '+')
        exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    std::string digits;
    for (char c : mantissa)
        if (c != '.')
            digits.push_back(c);
    // digits = d1 d2 ... dn, value = 0.d1...dn * 10^(exponent + 1)
    const int point = exponent + 1;
    const int n = static_cast<int>(digits.size());
    // 0.05 is "5e-02": point is -1, so one zero goes between "0." and the digit.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        // 1500 has digits "15" and point 4, so two zeros follow. Zero itself has digit "0" and
        // point 1, and comes out as "0".
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

std::string display_integer(std::int64_t value)
{
    return std::to_string(value);
}

// An unknown code gives an empty view, which callers can tell from every known error text.
std::string_view binary_error_code_text(std::uint8_t code)
{
    switch (code) {
    case 0x00:
        return "#NULL!";
    case 0x07:
        return "#DIV/0!";
    case 0x0F:
        return "#VALUE!";
    case 0x17:
        return "#REF!";
    case 0x1D:
        return "#NAME?";
    case 0x24:
        return "#NUM!";
    case 0x2A:
        return "#N/A";
    case 0x2B:
        return "#GETTING_DATA";
    default:
        return {};
    }
}

// The two lowest bits are flags: bit 0 divides by 100, bit 1 marks a whole number. 49383 is 12345
// * 4 + 3, so both are set and the result is "123.45".
std::string display_rk(std::uint32_t rk)
{
    const bool times_100 = (rk & 1U) != 0;
    const bool is_int = (rk & 2U) != 0;
    if (is_int) {
        // The upper 30 bits are a signed whole number.
        const auto whole = static_cast<std::int32_t>(rk) >> 2;
        if (!times_100)
            return display_integer(whole);
        return display_number(static_cast<double>(whole) / 100.0);
    }
    // The other 30 bits are the top of a double whose low 34 bits are zero; the mask keeps the
    // flags out of the value. 0x3FF00000 gives "1", and 0x3FF00001 gives "0.01".
    const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCU) << 32;
    double value = std::bit_cast<double>(bits);
    if (times_100)
        value /= 100.0;
    return display_number(value);
}

SheetWriter::SheetWriter(std::string& out, bool sorting)
    : m_out(out)
    , m_base(out.size())
    , m_sorting(sorting)
{
}

bool SheetWriter::grow_range(std::uint32_t row, std::uint32_t col)
{
    // The first cell sets the range. Direct writing fills m_rows and sorting fills m_cells, so
    // both must be empty for a cell to be the first.
    if (m_rows.empty() && m_cells.empty()) {
        m_first_row = m_last_row = row;
        m_first_col = m_last_col = col;
        return true;
    }
    m_first_row = std::min(m_first_row, row);
    m_last_row = std::max(m_last_row, row);
    m_first_col = std::min(m_first_col, col);
    m_last_col = std::max(m_last_col, col);
    // The range only grows, so one too large now stays too large: stop before writing it out.
    const std::uint64_t rows = std::uint64_t { m_last_row } - m_first_row + 1;
    const std::uint64_t cols = std::uint64_t { m_last_col } - m_first_col + 1;
    // The limit counts the whole rectangle, not the filled cells: two cells in far corners can
    // exceed it. The factors are 64-bit so that the product cannot wrap.
    if (rows * cols > MAX_SHEET_RANGE_CELLS) {
        m_too_large = true;
        return false;
    }
    return true;
}

// False means the cell was not taken. Once the range is too large, every later call fails too.
bool SheetWriter::add(std::uint32_t row, std::uint32_t col, std::string_view text)
{
    if (m_too_large)
        return false;
    if (!m_sorting)
        return add_in_order(row, col, text);
    if (!grow_range(row, col))
        return false;
    // The text is kept as an offset, since m_texts may move in memory as it grows; the offset must
    // be taken before the text is appended.
    m_cells.push_back({ row, col, m_texts.size(), text.size() });
    m_texts += text;
    return true;
}

bool SheetWriter::add_in_order(std::uint32_t row, std::uint32_t col, std::string_view text)
{
    if (!m_rows.empty()) {
        const Row& last = m_rows.back();
        // Positions must strictly increase. A repeated position also counts as out of order,
        // because text already written is not replaced here; the sorting pass settles which cell
        // wins.
        if (row < last.row || (row == last.row && col <= last.last_col)) {
            m_out_of_order = true;
            return false;
        }
    }
    if (!grow_range(row, col))
        return false;
    if (!m_rows.empty() && m_rows.back().row == row) {
        Row& last = m_rows.back();
        // One tab per column step: going from column 2 to column 5 writes three tabs, which leaves
        // columns 3 and 4 empty.
        m_out.append(col - last.last_col, '\t');
        m_out += text;
        last.last_col = col;
        last.end = m_out.size();
        return true;
    }
    // No line feed or leading tabs yet, as the sheet's first column may still move left. Until
    // finish(), the rows stand back to back, parted only by their end offsets.
    m_out += text;
    m_rows.push_back({ row, col, col, m_out.size() });
    return true;
}

Status SheetWriter::finish()
{
    if (m_too_large)
        return fail("the sheet's used range is too large");
    if (m_sorting) {
        // Sort by position; among equal positions the later cell in file order wins.
        std::stable_sort(m_cells.begin(), m_cells.end(),
            [](const Cell& a, const Cell& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; });
        for (std::size_t i = 0; i < m_cells.size(); ++i) {
            // Skips all but the last of a run of equal positions, which the stable sort left in
            // file order.
            if (i + 1 < m_cells.size() && m_cells[i + 1].row == m_cells[i].row && m_cells[i + 1].col == m_cells[i].col)
                continue;
            const Cell& c = m_cells[i];
            // The result can be ignored: positions are now sorted and unique, and add() has
            // already checked the range.
            add_in_order(c.row, c.col, std::string_view(m_texts).substr(c.offset, c.size));
        }
        // Swapping with an empty container releases the memory, which clear() need not do, before
        // the output grows.
        std::vector<Cell>().swap(m_cells);
        std::string().swap(m_texts);
    }
    if (m_rows.empty())
        return {};

    // Each row so far holds its cells from its own first to its own last column. Widen every row to the
    // used range and add the empty rows between, moving the rows back to front: each lands at or after where
    // it stands, so no row is overwritten before it has moved.
    const std::size_t tabs = m_last_col - m_first_col;
    std::size_t total = 0;
    std::size_t begin = m_base;
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        const Row& r = m_rows[i];
        // An empty row is its tabs and a line feed. With "a" at row 0, column 1 and "b" at row 2,
        // column 0, the total is 3 + 2 + 3 = 8 bytes: "\ta\n", "\t\n", "b\t\n".
        if (i > 0)
            total += (r.row - m_rows[i - 1].row - 1) * (tabs + 1);
        total += (r.first_col - m_first_col) + (r.end - begin) + (m_last_col - r.last_col) + 1;
        begin = r.end;
    }
    m_out.resize(m_base + total);
    char* const text = m_out.data();
    std::size_t dest = m_base + total;
    for (std::size_t i = m_rows.size(); i-- > 0;) {
        const Row& r = m_rows[i];
        const std::size_t src_begin = i == 0 ? m_base : m_rows[i - 1].end;
        const std::size_t size = r.end - src_begin;
        text[--dest] = '\n';
        dest -= m_last_col - r.last_col;
        std::memset(text + dest, '\t', m_last_col - r.last_col);
        dest -= size;
        // Source and destination may overlap, which memcpy does not allow.
        std::memmove(text + dest, text + src_begin, size);
        dest -= r.first_col - m_first_col;
        std::memset(text + dest, '\t', r.first_col - m_first_col);
        if (i > 0) {
            for (std::uint32_t gap = r.row - m_rows[i - 1].row - 1; gap > 0; --gap) {
                text[--dest] = '\n';
                dest -= tabs;
                std::memset(text + dest, '\t', tabs);
            }
        }
    }
    std::vector<Row>().swap(m_rows);
    return {};
}

// The callback may run twice, so it must be able to start over or fail on the second call. A sheet
// that fails leaves `out` as it was.
void append_sheet(std::string& out, std::string_view name, const SheetReader& read)
{
    const std::size_t start = out.size();
    const auto hole = SHEET_HEADER_FORMAT.find("{}");
    out += SHEET_HEADER_FORMAT.substr(0, hole);
    out += name;
    out += SHEET_HEADER_FORMAT.substr(hole + 2);
    const std::size_t rows_start = out.size();
    Status status;
    {
        SheetWriter writer(out, false);
        status = read(writer);
        // Tested before the status, because a callback that stops at a refused cell may report
        // that as a failure of its own.
        if (writer.out_of_order()) {
            // Keeps the heading and drops only the rows of the first pass.
            out.resize(rows_start);
            SheetWriter sorting(out, true);
            status = read(sorting);
            if (status)
                status = sorting.finish();
        } else if (status) {
            status = writer.finish();
        }
    }
    if (!status)
        out.resize(start);
}

// Converts a reference to zero-based indexes: "AB12" has column 1 * 26 + 2 = 28, so it gives row
// 11, column 27. Lower-case letters and "$" are refused, and the outputs are set only on success.
bool parse_cell_reference(std::string_view ref, std::uint32_t& row, std::uint32_t& col)
{
    // The largest grid any of the formats allows: 16384 columns (XFD), 1048576 rows.
    std::size_t i = 0;
    std::uint32_t c = 0;
    while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z') {
        c = c * 26 + static_cast<std::uint32_t>(ref[i] - 'A' + 1);
        // Checked at each letter, so a long run of letters cannot overflow the number.
        if (c > 16384)
            return false;
        ++i;
    }
    if (i == 0 || i == ref.size())
        return false;
    std::uint32_t r = 0;
    const auto res = std::from_chars(ref.data() + i, ref.data() + ref.size(), r);
    // The digits must reach the end of the text, which refuses a range such as "A1:B2"; row 0 does
    // not exist in this notation.
    if (res.ec != std::errc() || res.ptr != ref.data() + ref.size() || r == 0 || r > 1048576 || ref[i] == '+')
        return false;
    row = r - 1;
    col = c - 1;
    return true;
}

} // namespace kestrune
