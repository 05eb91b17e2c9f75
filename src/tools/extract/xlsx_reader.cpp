/*
 * Turns the bytes of an Office Open XML workbook into a Workbook. read_xlsx_workbook follows the
 * package relationships to the workbook part, loads the shared string table, then goes through the
 * sheet list in order and has read_sheet read the part each entry points to. Cells of type "s"
 * hold only an index into the shared strings, so these must be loaded before the first sheet.
 * Errors in the package, its relationships or the workbook part fail the whole call; errors in the
 * string table or in one sheet are stored with the sheets they affect.
 */
#include "tools/extract/workbook_readers.hpp"

#include "core/utf8.hpp"
#include "tools/extract/xml_util.hpp"
#include "tools/extract/zip_package.hpp"

#include <charconv>
#include <optional>

namespace kestrune {

namespace {

    // Puts one prefix on failures of the workbook as a whole; errors stored in a single sheet go
    // without it.
    Result<Workbook> xlsx_failure(const std::string& detail)
    {
        return fail("Invalid xlsx workbook: " + detail);
    }

    // Characters XML cannot carry are written as "_xHHHH_" (UTF-16 code units); "_x005F_" escapes the
    // underscore itself.
    std::string decode_escapes(std::string_view s)
    {
        if (s.find("_x") == std::string_view::npos)
            return std::string(s);
        std::string out;
        std::size_t i = 0;
        while (i < s.size()) {
            // A full escape is seven characters, so "_x000D_" gives a carriage return, and
            // anything short of that form is copied as written. Scanning resumes after the escape
            // and does not look again at what it produced: "_x005F_x000D_" gives the literal text
            // "_x000D_".
            if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
                int v = 0;
                bool ok = true;
                for (std::size_t k = 2; k < 6; ++k) {
                    const int d = hex_digit_value(s[i + k]);
                    ok = ok && d >= 0;
                    v = v * 16 + (d < 0 ? 0 : d);
                }
                if (ok) {
                    auto cp = static_cast<char32_t>(v);
                    std::size_t used = 7;
                    // A surrogate pair arrives as two escapes.
                    if (cp >= 0xD800 && cp <= 0xDBFF && i + 13 < s.size() && s[i + 7] == '_' && s[i + 8] == 'x'
                        && s[i + 13] == '_') {
                        int lo = 0;
                        bool ok2 = true;
                        for (std::size_t k = 9; k < 13; ++k) {
                            const int d = hex_digit_value(s[i + k]);
                            ok2 = ok2 && d >= 0;
                            lo = lo * 16 + (d < 0 ? 0 : d);
                        }
                        if (ok2 && lo >= 0xDC00 && lo <= 0xDFFF) {
                            // For "_xD83D__xDE00_" this is 0x10000 + (0x3D << 10) + 0x200 =
                            // 0x1F600, and both escapes, fourteen characters, are used up.
                            cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<char32_t>(lo - 0xDC00);
                            used = 14;
                        }
                    }
                    // Half a pair on its own has no valid UTF-8 form, so it becomes the
                    // replacement character. Only its own seven characters are used up, and an
                    // escape that follows is decoded separately.
                    if (cp >= 0xD800 && cp <= 0xDFFF)
                        cp = 0xFFFD;
                    append_utf8(out, cp);
                    i += used;
                    continue;
                }
            }
            out.push_back(s[i]);
            ++i;
        }
        return out;
    }

    // Joins the text and CDATA pieces directly under the node, since a parser can split one
    // element's text into several. Text inside child elements is not taken.
    std::string node_text(const pugi::xml_node& node)
    {
        std::string out;
        for (auto piece = node.first_child(); piece; piece = piece.next_sibling())
            if (piece.type() == pugi::node_pcdata || piece.type() == pugi::node_cdata)
                out += piece.value();
        return out;
    }

    // The text of a string item (<si> or <is>): a plain <t>, or the <t> of each rich-text run. Phonetic
    // runs (<rPh>) are reading aids, not content, and are left out.
    std::string string_item_text(const pugi::xml_node& item)
    {
        std::string out;
        for (auto child = item.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element)
                continue;
            const auto name = local_name(child);
            if (name == "t") {
                out += node_text(child);
            } else if (name == "r") {
                for (auto t = child.first_child(); t; t = t.next_sibling())
                    if (t.type() == pugi::node_element && local_name(t) == "t")
                        out += node_text(t);
            }
        }
        // Decoded once, after joining, so a surrogate pair whose halves stand in neighbouring runs
        // still becomes one character.
        return decode_escapes(out);
    }

    // A number as a <v> element writes it, tolerating surrounding white space.
    std::optional<double> parse_number(std::string_view s)
    {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
            s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
            s.remove_suffix(1);
        // from_chars does not accept a leading plus sign itself.
        if (!s.empty() && s.front() == '+')
            s.remove_prefix(1);
        double v = 0;
        const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
        // The number must fill the whole trimmed text, so "12a" and an empty text are refused and
        // not read as 12 or 0.
        if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size())
            return std::nullopt;
        return v;
    }

    // Reads the filled cells of one worksheet part. The first malformed row, cell or value fails
    // the sheet, so a partly read one is not returned. shared_error is non-null only when the
    // string table could not be read, and shared_strings is then empty.
    Result<SheetCells> read_sheet(const ZipPackage& package, const std::string& part,
        const std::vector<std::string>& shared_strings, const std::string* shared_error)
    {
        auto bytes = package.read(part);
        if (!bytes)
            return fail(bytes.error());
        pugi::xml_document doc;
        std::string error;
        if (!parse_office_xml(doc, *bytes, part, error))
            return fail(error);
        // Only the parsed tree is used from here on, so the raw XML is freed before the cells pile
        // up. The tree must therefore not point into these bytes.
        bytes->clear();
        bytes->shrink_to_fit();
        const auto root = doc.document_element();
        if (local_name(root) != "worksheet")
            return fail(part + " is not a worksheet");

        SheetCells sheet;
        const auto data = child_named(root, "sheetData");
        std::uint32_t next_row = 0;
        for (auto row = data.first_child(); row; row = row.next_sibling()) {
            if (row.type() != pugi::node_element || local_name(row) != "row")
                continue;
            // The row number is optional, and a row without one follows the row before it: after
            // r="5", which is index 4, such a row gets index 5.
            std::uint32_t row_index = next_row;
            if (const auto r = row.attribute("r")) {
                std::string_view rs = r.value();
                std::uint32_t parsed = 0;
                const auto res = std::from_chars(rs.data(), rs.data() + rs.size(), parsed);
                if (res.ec != std::errc() || res.ptr != rs.data() + rs.size() || parsed == 0 || parsed > 1048576)
                    return fail("bad row number \"" + std::string(rs) + "\" in " + part);
                row_index = parsed - 1;
            }
            next_row = row_index + 1;
            std::uint32_t next_col = 0;
            for (auto c = row.first_child(); c; c = c.next_sibling()) {
                if (c.type() != pugi::node_element || local_name(c) != "c")
                    continue;
                // Starting values for a cell without a reference: the current row, one column past
                // the previous cell. A reference replaces both, so its row counts even where it
                // differs from that of the row element.
                std::uint32_t cell_row = row_index;
                std::uint32_t cell_col = next_col;
                if (const auto ref = c.attribute("r")) {
                    if (!parse_cell_reference(ref.value(), cell_row, cell_col))
                        return fail("bad cell reference \"" + std::string(ref.value()) + "\" in " + part);
                }
                // parse_cell_reference already keeps to the grid, so this catches cells without a
                // reference that run on past the last column.
                if (cell_col >= 16384)
                    return fail("too many columns in " + part);
                next_col = cell_col + 1;

                const std::string_view type = c.attribute("t").value();
                const auto v = child_named(c, "v");
                std::optional<std::string> shown;
                // Tested before the missing <v>, because an inline string keeps its text in <is>
                // and would otherwise pass for an empty cell.
                if (type == "inlineStr") {
                    if (const auto is = child_named(c, "is"))
                        shown = string_item_text(is);
                } else if (!v) {
                    // A cell with formatting but no value holds nothing.
                } else if (type == "s") {
                    const std::string raw = node_text(v);
                    std::size_t index = 0;
                    const auto res = std::from_chars(raw.data(), raw.data() + raw.size(), index);
                    if (res.ec != std::errc() || res.ptr != raw.data() + raw.size())
                        return fail("bad shared string index in " + part);
                    // When the string table could not be read, shared_strings is empty and every
                    // index ends here, so the sheet reports the real cause. A sheet without shared
                    // strings does not reach this test and stays readable.
                    if (index >= shared_strings.size())
                        return fail(shared_error ? *shared_error : "shared string index out of range in " + part);
                    shown = shared_strings[index];
                } else if (type == "str" || type == "d" || type == "e") {
                    // Formula text results, ISO dates and error codes are shown as written.
                    shown = decode_escapes(node_text(v));
                } else if (type == "b") {
                    const std::string raw = node_text(v);
                    if (raw == "1" || raw == "true")
                        shown = "true";
                    else if (raw == "0" || raw == "false")
                        shown = "false";
                    else
                        return fail("bad boolean \"" + raw + "\" in " + part);
                } else if (type.empty() || type == "n") {
                    // Cell styles are not looked up, so a date stored as a serial number shows
                    // that number, and 0.5 formatted as 50% shows "0.5".
                    const std::string raw = node_text(v);
                    const auto number = parse_number(raw);
                    if (!number)
                        return fail("bad number \"" + raw + "\" in " + part);
                    shown = display_number(*number);
                } else {
                    return fail("unknown cell type \"" + std::string(type) + "\" in " + part);
                }
                // An empty string counts as a value and can widen the used range; a cell is
                // skipped only when shown was not set.
                if (shown)
                    sheet.cells.push_back({ cell_row, cell_col, std::move(*shown) });
            }
        }
        return sheet;
    }

} // namespace

Result<Workbook> read_xlsx_workbook(std::string bytes)
{
    auto package = ZipPackage::open(std::move(bytes));
    if (!package)
        return xlsx_failure(package.error());
    auto root_rels = read_relationships(*package, "");
    if (!root_rels)
        return xlsx_failure(root_rels.error());
    std::string workbook_part = relationship_target(*root_rels, "officeDocument");
    // A package that names no main document is tried at the customary path before giving up.
    if (workbook_part.empty())
        workbook_part = "xl/workbook.xml";
    auto workbook_xml = package->read(workbook_part);
    if (!workbook_xml)
        return xlsx_failure(workbook_xml.error());
    pugi::xml_document workbook_doc;
    std::string error;
    if (!parse_office_xml(workbook_doc, *workbook_xml, workbook_part, error))
        return xlsx_failure(error);
    const auto workbook_root = workbook_doc.document_element();
    if (local_name(workbook_root) != "workbook")
        return xlsx_failure(workbook_part + " is not a workbook");
    auto rels = read_relationships(*package, workbook_part);
    if (!rels)
        return xlsx_failure(rels.error());

    // Shared strings: a damaged table makes only the sheets that use it unreadable.
    std::vector<std::string> shared_strings;
    // Kept aside instead of returned, so that sheets made of plain numbers or inline strings can
    // still be read.
    std::optional<std::string> shared_error;
    const std::string sst_part = relationship_target(*rels, "sharedStrings");
    if (!sst_part.empty()) {
        auto sst = package->read(sst_part);
        pugi::xml_document sst_doc;
        if (!sst) {
            shared_error = sst.error();
        } else if (!parse_office_xml(sst_doc, *sst, sst_part, error)) {
            shared_error = error;
        } else {
            const auto sst_root = sst_doc.document_element();
            // Cells refer to items by position, so an <si> without text still gets its entry;
            // leaving it out would shift every later index.
            for (auto si = sst_root.first_child(); si; si = si.next_sibling())
                if (si.type() == pugi::node_element && local_name(si) == "si")
                    shared_strings.push_back(string_item_text(si));
        }
    }

    Workbook workbook;
    const auto sheets = child_named(workbook_root, "sheets");
    for (auto sheet = sheets.first_child(); sheet; sheet = sheet.next_sibling()) {
        if (sheet.type() != pugi::node_element || local_name(sheet) != "sheet")
            continue;
        // The empty SheetCells only fills the field until one of the branches below replaces it.
        WorkbookSheet entry { decode_escapes(sheet.attribute("name").value()), SheetCells {} };
        const std::string_view id = attribute_named(sheet, "id").value();
        const PackageRelationship* rel = nullptr;
        // The relationship id, not the sheet's name or position, ties an entry to its part. The
        // search runs to the end, so the last match is taken if an id repeats.
        for (const auto& r : *rels)
            if (r.id == id)
                rel = &r;
        // An entry that leads to no readable worksheet keeps its place in the workbook, with the
        // reason in cells. An external target lies outside the package, so there is no part to
        // read for it.
        if (!rel || rel->external)
            entry.cells = fail("no part for sheet " + entry.name);
        else if (rel->type != "worksheet")
            entry.cells = fail("sheet " + entry.name + " holds no cells");
        else
            entry.cells = read_sheet(*package, rel->target, shared_strings, shared_error ? &*shared_error : nullptr);
        workbook.push_back(std::move(entry));
    }
    return workbook;
}

} // namespace kestrune
