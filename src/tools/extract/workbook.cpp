/*
 * Gives the workbook readers their common text forms for numbers and error codes and their parser
 * for cell references, and writes a sheet's cells as tab-separated lines. Values become text while
 * a sheet is being read, so append_sheet_rows only has to order and place finished strings.
 * Nothing is kept between calls.
 */
#include "tools/extract/workbook.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace kestrune {

std::string display_number(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";

    // The shortest digits that read back as the same double, then written out without an exponent
    // (0.0000001 and 100000000000000000000, never 1e-07 or 1e+20).
    char buf[64];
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
    // from_chars rejects a plus sign; without this step exponent would stay 0 and 1e+20 would
    // print as 1.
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
    // For 1e-07 point is -6, so six zeros go between "0." and the 1. For 1e+20 point is 21 and n
    // is 1, so twenty zeros follow the 1.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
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

// Bit 0 asks for a division by 100 and bit 1 marks a whole number. So 49383, which is 12345 * 4 +
// 3, means 12345 / 100 and gives "123.45".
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
    // The upper 30 bits are the top of a double whose other bits are zero: 0x3FF00000 gives 1, and
    // 0x3FF00001 gives 0.01.
    const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCU) << 32;
    double value = std::bit_cast<double>(bits);
    if (times_100)
        value /= 100.0;
    return display_number(value);
}

// The range is measured and checked before the first write, so a failure leaves out as it was. An
// empty sheet succeeds and writes nothing.
Status append_sheet_rows(std::string& out, SheetCells sheet)
{
    auto& cells = sheet.cells;
    if (cells.empty())
        return {};
    // Sort by position; among equal positions the later cell in file order wins.
    std::stable_sort(cells.begin(), cells.end(),
        [](const SheetCell& a, const SheetCell& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; });
    std::uint32_t first_row = cells.front().row;
    std::uint32_t last_row = cells.back().row;
    std::uint32_t first_col = cells.front().col;
    std::uint32_t last_col = first_col;
    // Sorting puts the outermost rows at the two ends, but the outermost columns can stand in any
    // row, so they need a full pass.
    for (const auto& c : cells) {
        first_col = std::min(first_col, c.col);
        last_col = std::max(last_col, c.col);
    }
    const std::uint64_t rows = std::uint64_t { last_row } - first_row + 1;
    const std::uint64_t cols = std::uint64_t { last_col } - first_col + 1;
    if (rows * cols > MAX_SHEET_RANGE_CELLS)
        return fail("the sheet's used range is too large");

    std::size_t i = 0;
    // Rows without cells inside the range still get their line of tabs. The 64-bit counter lets
    // the loop end even if last_row is the largest 32-bit value.
    for (std::uint64_t r = first_row; r <= last_row; ++r) {
        std::uint32_t next_col = first_col;
        while (i < cells.size() && cells[i].row == r) {
            // Skip to the last of several cells at one position.
            while (i + 1 < cells.size() && cells[i + 1].row == r && cells[i + 1].col == cells[i].col)
                ++i;
            const auto& c = cells[i];
            // next_col is the column last written, so its distance to c.col is the number of tabs
            // due. With a range of columns 1 to 4, "a" in 1 and "b" in 3, the line is "a", two
            // tabs, "b", one tab.
            out.append(c.col - next_col, '\t');
            out += c.text;
            next_col = c.col;
            ++i;
        }
        out.append(last_col - next_col, '\t');
        out.push_back('\n');
    }
    return {};
}

// The letters count in base 26 with A as 1: "AB12" gives 1 * 26 + 2 = 28, so col is 27 and row is
// 11. Lower case letters and "$" are refused. row and col are written only on success, so a
// caller's earlier values survive a failure.
bool parse_cell_reference(std::string_view ref, std::uint32_t& row, std::uint32_t& col)
{
    // The largest grid any of the formats allows: 16384 columns (XFD), 1048576 rows.
    std::size_t i = 0;
    std::uint32_t c = 0;
    while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z') {
        c = c * 26 + static_cast<std::uint32_t>(ref[i] - 'A' + 1);
        // Tested after each letter, so a long run of letters stops before c can overflow.
        if (c > 16384)
            return false;
        ++i;
    }
    if (i == 0 || i == ref.size())
        return false;
    std::uint32_t r = 0;
    const auto res = std::from_chars(ref.data() + i, ref.data() + ref.size(), r);
    if (res.ec != std::errc() || res.ptr != ref.data() + ref.size() || r == 0 || r > 1048576 || ref[i] == '+')
        return false;
    row = r - 1;
    col = c - 1;
    return true;
}

} // namespace kestrune
