/*
 * Turns the bytes of an OpenDocument spreadsheet into a Workbook. read_ods_workbook opens the zip
 * package, parses content.xml and goes through the tables directly under the spreadsheet element
 * in document order; read_table lays out the rows and cells of one table, and cell_value with
 * cell_text turns each cell into its shown text. Positions are counted, not read from the cells,
 * so blank rows and cells must move the indexes on just as filled ones do. Damage inside a table
 * fails only that sheet, while a bad package or content.xml fails the whole workbook.
 */
#include "tools/extract/workbook_readers.hpp"

#include "tools/extract/xml_util.hpp"
#include "tools/extract/zip_package.hpp"

#include <charconv>
#include <optional>
#include <vector>

namespace kestrune {

namespace {

    // The grid of the largest sheets a spreadsheet program makes; indexes past it come only from damage.
    constexpr std::uint64_t MAX_ROWS = 1048576;
    constexpr std::uint64_t MAX_COLUMNS = 16384;

    // A missing attribute, a zero, text without leading digits or a number beyond 64 bits counts
    // as 1, so the element itself still takes its one place.
    std::uint64_t repeat_count(const pugi::xml_node& node, std::string_view attribute)
    {
        const auto attr = attribute_named(node, attribute);
        if (!attr)
            return 1;
        std::string_view s = attr.value();
        std::uint64_t n = 0;
        const auto res = std::from_chars(s.data(), s.data() + s.size(), n);
        if (res.ec != std::errc() || n == 0)
            return 1;
        return n;
    }

    // The text of a cell: its paragraphs joined by line feeds, with spaces, tabs and line breaks that the
    // format writes as elements. Comments attached to the cell are not its content.
    std::string cell_text(const pugi::xml_node& cell)
    {
        std::string out;
        bool first_paragraph = true;
        for (auto p = cell.first_child(); p; p = p.next_sibling()) {
            // Only paragraphs and headings directly under the cell count, which already passes
            // over an annotation placed beside them.
            if (p.type() != pugi::node_element || (local_name(p) != "p" && local_name(p) != "h"))
                continue;
            // Decided by a flag and not by whether out is empty, so an empty first paragraph keeps
            // its line feed: an empty one followed by "b" gives a line feed and then "b".
            if (!first_paragraph)
                out.push_back('\n');
            first_paragraph = false;
            // Depth-first walk without recursion: spans nest, and damaged files can nest them deeply.
            std::vector<pugi::xml_node> stack;
            // Children go on the stack last to first so that they come off in document order; the
            // other way round the text would be reversed.
            for (auto c = p.last_child(); c; c = c.previous_sibling())
                stack.push_back(c);
            while (!stack.empty()) {
                const auto node = stack.back();
                stack.pop_back();
                if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
                    out += node.value();
                    continue;
                }
                if (node.type() != pugi::node_element)
                    continue;
                const auto name = local_name(node);
                if (name == "s") {
                    // One element stands for a run of spaces: a count of 3 adds three, a missing
                    // count adds one. The cap of 1024 bounds what a single element with a huge
                    // count can add.
                    out.append(static_cast<std::size_t>(std::min<std::uint64_t>(repeat_count(node, "c"), 1024)), ' ');
                } else if (name == "tab") {
                    out.push_back('\t');
                } else if (name == "line-break") {
                    out.push_back('\n');
                } else if (name == "annotation" || name == "note" || name == "ruby-text") {
                    // Not pushing the children drops the whole subtree, paragraphs inside a
                    // comment included.
                    continue;
                } else {
                    for (auto c = node.last_child(); c; c = c.previous_sibling())
                        stack.push_back(c);
                }
            }
        }
        return out;
    }

    // Has three outcomes: a value, nullopt with error left empty for a blank cell, and nullopt
    // with error set for a damaged one. The caller must look at error before it takes nullopt to
    // mean blank. A string cell without text is a value, the empty string, and so still counts
    // towards the used range.
    std::optional<std::string> cell_value(const pugi::xml_node& cell, std::string& error)
    {
        // A formula whose result is an error keeps the error code as the cell's shown text.
        for (auto attr = cell.first_attribute(); attr; attr = attr.next_attribute())
            if (std::string_view(attr.name()).ends_with(":value-type") && std::string_view(attr.value()) == "error")
                return cell_text(cell);

        const std::string_view type = cell.attribute("office:value-type").value();
        if (type.empty())
            return std::nullopt;
        // The stored value is shown, not the formatted one: a percentage of 0.25 gives "0.25", and
        // a currency amount comes without its symbol.
        if (type == "float" || type == "percentage" || type == "currency") {
            std::string_view s = cell.attribute("office:value").value();
            // from_chars takes no leading plus sign, so "+2.5" is cut to "2.5" first. The number
            // must then fill the rest of the attribute; "2.5x" is an error, not 2.5.
            if (!s.empty() && s.front() == '+')
                s.remove_prefix(1);
            double v = 0;
            const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
            if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size()) {
                error = "bad number \"" + std::string(cell.attribute("office:value").value()) + "\"";
                return std::nullopt;
            }
            return display_number(v);
        }
        if (type == "date")
            return std::string(cell.attribute("office:date-value").value());
        if (type == "time")
            return std::string(cell.attribute("office:time-value").value());
        if (type == "boolean") {
            const std::string_view b = cell.attribute("office:boolean-value").value();
            if (b == "true" || b == "1")
                return std::string("true");
            if (b == "false" || b == "0")
                return std::string("false");
            error = "bad boolean \"" + std::string(b) + "\"";
            return std::nullopt;
        }
        if (type == "string") {
            // When the attribute is present it takes precedence over the paragraphs, even if it is
            // empty.
            if (const auto sv = cell.attribute("office:string-value"))
                return std::string(sv.value());
            return cell_text(cell);
        }
        error = "unknown value type \"" + std::string(type) + "\"";
        return std::nullopt;
    }

    // Lists the filled cells of one table with their repeats written out. One damaged cell fails
    // the table as a whole. The grid limits are tested only where there is a value, so blank runs
    // that pad a sheet to its edge raise no error.
    Result<SheetCells> read_table(const pugi::xml_node& table)
    {
        SheetCells sheet;
        std::uint64_t row_index = 0;
        std::uint64_t emitted = 0;
        // Rows stand in the table or inside row groups and header-row blocks, which nest.
        std::vector<pugi::xml_node> stack;
        // Pushed in reverse so that rows come off in document order, which the running row_index
        // depends on.
        for (auto c = table.last_child(); c; c = c.previous_sibling())
            stack.push_back(c);
        while (!stack.empty()) {
            const auto node = stack.back();
            stack.pop_back();
            if (node.type() != pugi::node_element)
                continue;
            const auto name = local_name(node);
            if (name == "table-row-group" || name == "table-header-rows" || name == "table-rows") {
                // A group gives way on the stack to its children, so its rows are counted before
                // whatever follows the group.
                for (auto c = node.last_child(); c; c = c.previous_sibling())
                    stack.push_back(c);
                continue;
            }
            if (name != "table-row")
                continue;
            const std::uint64_t row_repeat = repeat_count(node, "number-rows-repeated");
            std::vector<std::pair<std::uint64_t, std::string>> row_cells;
            std::uint64_t col_index = 0;
            for (auto cell = node.first_child(); cell; cell = cell.next_sibling()) {
                if (cell.type() != pugi::node_element)
                    continue;
                const auto cell_name = local_name(cell);
                // Cells covered by a merged neighbour still take up columns; skipping them would
                // shift the rest of the row to the left.
                if (cell_name != "table-cell" && cell_name != "covered-table-cell")
                    continue;
                const std::uint64_t col_repeat = repeat_count(cell, "number-columns-repeated");
                std::string error;
                auto value = cell_value(cell, error);
                if (!error.empty())
                    return fail(error);
                if (value) {
                    if (col_index + col_repeat > MAX_COLUMNS)
                        return fail("too many columns");
                    // With col_index 2 and a repeat of 3 the value lands in columns 2, 3 and 4,
                    // and the next cell starts at 5.
                    for (std::uint64_t k = 0; k < col_repeat; ++k)
                        row_cells.emplace_back(col_index + k, *value);
                }
                // Blank cells advance the index too. The step is capped at 16385, which is enough
                // to leave the grid from any column.
                col_index += std::min(col_repeat, MAX_COLUMNS + 1);
            }
            if (!row_cells.empty()) {
                if (row_index + row_repeat > MAX_ROWS)
                    return fail("too many rows");
                // Added up before anything is copied: 1000 repeats of a row with 20 filled cells
                // count as 20000. The sum runs over the whole table, so many modest repeats add up
                // towards the limit.
                emitted += row_repeat * row_cells.size();
                if (emitted > MAX_SHEET_RANGE_CELLS)
                    return fail("the sheet's used range is too large");
                for (std::uint64_t k = 0; k < row_repeat; ++k)
                    for (const auto& [col, text] : row_cells)
                        sheet.cells.push_back(
                            { static_cast<std::uint32_t>(row_index + k), static_cast<std::uint32_t>(col), text });
            }
            // Rows without values move the index as well, which keeps later rows at their true
            // position.
            row_index += std::min(row_repeat, MAX_ROWS + 1);
        }
        return sheet;
    }

} // namespace

Result<Workbook> read_ods_workbook(std::string bytes)
{
    auto package = ZipPackage::open(std::move(bytes));
    if (!package)
        return fail("Invalid ods workbook: " + package.error());
    auto content = package->read("content.xml");
    if (!content)
        return fail("Invalid ods workbook: " + content.error());
    pugi::xml_document doc;
    std::string error;
    if (!parse_office_xml(doc, *content, "content.xml", error))
        return fail("Invalid ods workbook: " + error);
    const auto root = doc.document_element();
    const auto spreadsheet = child_named(child_named(root, "body"), "spreadsheet");
    if (local_name(root) != "document-content" || !spreadsheet)
        return fail("Invalid ods workbook: content.xml holds no spreadsheet");

    Workbook workbook;
    for (auto table = spreadsheet.first_child(); table; table = table.next_sibling()) {
        if (table.type() != pugi::node_element || local_name(table) != "table")
            continue;
        // A failure of read_table is stored in the sheet's cells, so the loop goes on and the
        // other sheets stay readable.
        workbook.push_back({ attribute_named(table, "name").value(), read_table(table) });
    }
    return workbook;
}

} // namespace kestrune
