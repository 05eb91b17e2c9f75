/*
 * Turns the bytes of an xlsx package into text, one sheet after another, appended to the caller's
 * string. The package's relationships lead to the workbook part; shared strings are loaded before
 * the sheets because cells refer to them by index. Sheets and shared strings are read as XML
 * events, with the element depth and a few flags doing the work of a tree, and a finished cell
 * goes straight to the SheetWriter. Damage to the package or the workbook part fails the whole
 * call, while a failing sheet is reported to append_sheet and the loop goes on.
 */
#include "documents/workbook_readers.hpp"

#include "core/utf8.hpp"
#include "documents/xml_util.hpp"
#include "documents/zip_package.hpp"

#include <charconv>
#include <optional>

namespace kestrune {

namespace {

    Status xlsx_failure(const std::string& detail)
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
            // An escape takes seven characters, so s[i + 6] must exist. "_x000D_" gives 13, a
            // carriage return; a run of any other shape is copied as it stands.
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
                            // 0x1F600, one character from fourteen.
                            cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<char32_t>(lo - 0xDC00);
                            used = 14;
                        }
                    }
                    // Half a pair on its own has no valid UTF-8 form and becomes the replacement
                    // character. If a high half found no partner, used is still 7, so whatever
                    // follows it is examined afresh.
                    if (cp >= 0xD800 && cp <= 0xDFFF)
                        cp = 0xFFFD;
                    append_utf8(out, cp);
                    // The decoded character is not looked at again: "_x005F_x0041_" gives "_" and
                    // then the plain text "x0041_", not the letter A.
                    i += used;
                    continue;
                }
            }
            out.push_back(s[i]);
            ++i;
        }
        return out;
    }

    // Collects the text of a string item (<si> or <is>) as its events go by: a plain <t>, or the <t> of each
    // rich-text run. Phonetic runs (<rPh>) are reading aids, not content, and are left out. Only text
    // standing directly in those <t> elements counts.
    class StringItem {
    public:
        explicit StringItem(std::size_t depth)
            : m_depth(depth)
        {
        }
        void on_start(const XmlStream& xml)
        {
            const std::size_t d = xml.depth();
            // Elements are told apart by depth as well as name. A <rPh> also sits one level down
            // but does not set m_in_run, so the <t> inside it is passed over.
            if (d == m_depth + 1) {
                const auto name = xml.local_name();
                if (name == "t")
                    m_text_depth = d;
                else if (name == "r")
                    m_in_run = true;
            } else if (d == m_depth + 2 && m_in_run && xml.local_name() == "t") {
                m_text_depth = d;
            }
        }
        void on_text(const XmlStream& xml)
        {
            // Text carries the depth of the element around it, so an element nested in <t> adds
            // nothing. It may come in several events, for example around a comment or a CDATA
            // section, hence the append.
            if (m_text_depth != 0 && xml.depth() == m_text_depth)
                m_raw += xml.text();
        }
        void on_end(const XmlStream& xml)
        {
            // Zero can mean "not in a <t>" because elements start at depth 1. A plain <t> ends
            // through the first branch, a run through the second.
            if (xml.depth() == m_text_depth)
                m_text_depth = 0;
            else if (xml.depth() == m_depth + 1)
                m_in_run = false;
        }
        // Escapes are decoded over the joined text, so one whose characters came in different
        // events is still recognised.
        std::string text() const { return decode_escapes(m_raw); }

    private:
        // Depth of the item element itself: 2 for <si>, 5 for <is>.
        std::size_t m_depth;
        std::size_t m_text_depth = 0;
        bool m_in_run = false;
        std::string m_raw;
    };

    std::string_view trim_xml_space(std::string_view s)
    {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
            s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
            s.remove_suffix(1);
        return s;
    }

    // A number as a <v> element writes it, tolerating surrounding white space.
    std::optional<double> parse_number(std::string_view s)
    {
        s = trim_xml_space(s);
        // std::from_chars accepts neither leading white space nor a plus sign, so both are removed
        // before it runs.
        if (!s.empty() && s.front() == '+')
            s.remove_prefix(1);
        double v = 0;
        const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
        // The whole text must be one number: "12" passes, while "12a" leaves a rest and "1e999" is
        // out of range, and both give no value.
        if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size())
            return std::nullopt;
        return v;
    }

    using Event = XmlStream::Event;

    // Reads the shared strings; on any failure the table is empty and the error says why.
    Status read_shared_strings(const ZipPackage& package, const std::string& part, StringTable& strings)
    {
        KESTRUNE_TRY(source, office_xml_stream(package, part));
        XmlStream xml(std::move(source));
        std::optional<StringItem> item;
        bool root_done = false;
        for (;;) {
            auto event = xml.next();
            if (!event) {
                // A half-filled table would let some indexes of a damaged file resolve. With the
                // table empty, read_sheet finds any index out of range and reports the stored
                // error instead.
                strings.clear();
                return fail(part + ": " + event.error());
            }
            if (*event == Event::done)
                return {};
            if (root_done)
                continue;
            switch (*event) {
            case Event::start:
                if (item)
                    item->on_start(xml);
                else if (xml.depth() == 2 && xml.local_name() == "si")
                    item.emplace(2);
                break;
            case Event::text:
                if (item)
                    item->on_text(xml);
                break;
            case Event::end:
                // The item closes at depth 2. Even an empty <si/> is added, because cells count
                // items by position and a gap would shift the later indexes.
                if (item && xml.depth() == 2) {
                    strings.add(item->text());
                    item.reset();
                } else if (item) {
                    item->on_end(xml);
                }
                root_done = xml.depth() == 1;
                break;
            case Event::done:
                break;
            }
        }
    }

    // The value of one <c> element as its events go by.
    struct CellState {
        std::uint32_t row = 0;
        std::uint32_t col = 0;
        std::string type;
        // Set at the first <v>, even an empty one. It tells an empty result from no value at all
        // and keeps a second <v> from being read.
        bool has_value = false;
        bool in_value = false;
        std::string value;
        std::optional<StringItem> inline_string;
        bool inline_done = false;
    };

    // Streams one worksheet into the writer, adding a cell when its end tag comes. shared_error is
    // null unless loading the shared strings failed. The first bad row, reference or value ends
    // the reading with an error; cells added before it are not taken back here.
    Status read_sheet(const ZipPackage& package, const std::string& part, const StringTable& shared_strings,
        const std::string* shared_error, SheetWriter& writer)
    {
        KESTRUNE_TRY(source, office_xml_stream(package, part));
        XmlStream xml(std::move(source));

        // Depths: 1 the worksheet, 2 <sheetData>, 3 <row>, 4 <c>, 5 <v> or <is>.
        bool data_seen = false;
        bool in_data = false;
        bool in_row = false;
        bool root_done = false;
        std::uint32_t next_row = 0;
        std::uint32_t row_index = 0;
        std::uint32_t next_col = 0;
        std::optional<CellState> cell;
        std::string shown;

        // Turns a complete cell into its text. The presence of a value is checked before the type,
        // so a cell of unknown type passes as long as it holds nothing. Success without an add
        // leaves the position to the writer's own handling of gaps.
        const auto finish_cell = [&](CellState& c) -> Status {
            const std::string_view type = c.type;
            if (type == "inlineStr") {
                if (!c.inline_string)
                    return {};
                shown = c.inline_string->text();
            } else if (!c.has_value) {
                // A cell with formatting but no value holds nothing.
                return {};
            } else if ((type.empty() || type == "n" || type == "b" || type == "s") && trim_xml_space(c.value).empty()) {
                // Programs that write formulas without calculating them store an empty result (<v></v>): the
                // cell stands at its position and shows nothing until the sheet is recalculated.
                shown.clear();
            } else if (type == "s") {
                const std::string& raw = c.value;
                std::size_t index = 0;
                const auto res = std::from_chars(raw.data(), raw.data() + raw.size(), index);
                if (res.ec != std::errc() || res.ptr != raw.data() + raw.size())
                    return fail("bad shared string index in " + part);
                // With three strings the indexes run from 0 to 2, so 3 is refused. If loading the
                // table failed, the reason kept from then replaces the range message.
                if (index >= shared_strings.size())
                    return fail(shared_error ? *shared_error : "shared string index out of range in " + part);
                if (!writer.add(c.row, c.col, shared_strings[index]))
                    return fail("the cells of " + part + " cannot be laid out in order");
                return {};
            } else if (type == "str" || type == "d" || type == "e") {
                // Formula text results, ISO dates and error codes are shown as written.
                shown = decode_escapes(c.value);
            } else if (type == "b") {
                const std::string& raw = c.value;
                if (raw == "1" || raw == "true")
                    shown = "true";
                else if (raw == "0" || raw == "false")
                    shown = "false";
                else
                    return fail("bad boolean \"" + raw + "\" in " + part);
            } else if (type.empty() || type == "n") {
                const auto number = parse_number(c.value);
                if (!number)
                    return fail("bad number \"" + c.value + "\" in " + part);
                shown = display_number(*number);
            } else {
                return fail("unknown cell type \"" + std::string(type) + "\" in " + part);
            }
            if (!writer.add(c.row, c.col, shown))
                return fail("the cells of " + part + " cannot be laid out in order");
            return {};
        };

        for (;;) {
            auto event = xml.next();
            if (!event)
                return fail(part + ": " + event.error());
            if (*event == Event::done)
                return {};
            if (root_done)
                continue;
            // Start and end events of an element report the same depth, its own; text reports the
            // depth of the element around it.
            const std::size_t depth = xml.depth();
            switch (*event) {
            case Event::start:
                if (depth == 1) {
                    if (xml.local_name() != "worksheet")
                        return fail(part + " is not a worksheet");
                } else if (depth == 2) {
                    // The first <sheetData> is the one that counts. Another element at this level
                    // turns the flag off, so rows are not picked up from elsewhere in the sheet.
                    in_data = !data_seen && xml.local_name() == "sheetData";
                    data_seen = data_seen || in_data;
                } else if (depth == 3 && in_data && xml.local_name() == "row") {
                    in_row = true;
                    row_index = next_row;
                    if (const auto* r = xml.find_attribute("r")) {
                        const std::string_view rs = *r;
                        std::uint32_t parsed = 0;
                        const auto res = std::from_chars(rs.data(), rs.data() + rs.size(), parsed);
                        // Zero has to be refused before the subtraction below, where it would wrap
                        // to the largest unsigned value.
                        if (res.ec != std::errc() || res.ptr != rs.data() + rs.size() || parsed == 0
                            || parsed > 1048576)
                            return fail("bad row number \"" + std::string(rs) + "\" in " + part);
                        row_index = parsed - 1;
                    }
                    // A row without a number follows the one before it: after <row r="5"> it gets
                    // index 5, the sixth row. Cells without a reference are counted on in the same
                    // way from next_col.
                    next_row = row_index + 1;
                    next_col = 0;
                } else if (depth == 4 && in_row && xml.local_name() == "c") {
                    cell.emplace();
                    cell->row = row_index;
                    cell->col = next_col;
                    if (const auto* ref = xml.find_attribute("r")) {
                        if (!parse_cell_reference(*ref, cell->row, cell->col))
                            return fail("bad cell reference \"" + std::string(*ref) + "\" in " + part);
                    }
                    if (cell->col >= 16384)
                        return fail("too many columns in " + part);
                    next_col = cell->col + 1;
                    // Copied into the cell, because the stream's view of the attribute does not
                    // last until the cell ends.
                    cell->type = xml.attribute("t");
                } else if (depth == 5 && cell) {
                    const auto name = xml.local_name();
                    if (name == "v" && !cell->has_value) {
                        cell->has_value = true;
                        cell->in_value = true;
                    } else if (name == "is" && !cell->inline_done && !cell->inline_string) {
                        cell->inline_string.emplace(5);
                    }
                } else if (depth > 5 && cell && cell->inline_string && !cell->inline_done) {
                    cell->inline_string->on_start(xml);
                }
                break;
            case Event::text:
                if (cell && cell->in_value && depth == 5)
                    cell->value += xml.text();
                else if (cell && cell->inline_string && !cell->inline_done)
                    cell->inline_string->on_text(xml);
                break;
            case Event::end:
                if (depth == 1) {
                    root_done = true;
                } else if (depth == 2) {
                    in_data = false;
                } else if (depth == 3 && in_row) {
                    in_row = false;
                } else if (depth == 4 && cell) {
                    // At the end tag the type, the value and the inline string are all known,
                    // whatever order the children came in.
                    KESTRUNE_TRY_VOID(finish_cell(*cell));
                    cell.reset();
                } else if (depth == 5 && cell) {
                    // <v> and <is> end at the same depth, as does any other child of the cell; the
                    // flags tell which one it was. After inline_done the item takes no more events
                    // but keeps its text for finish_cell.
                    if (cell->in_value)
                        cell->in_value = false;
                    else if (cell->inline_string && !cell->inline_done)
                        cell->inline_done = true;
                } else if (depth > 5 && cell && cell->inline_string && !cell->inline_done) {
                    cell->inline_string->on_end(xml);
                }
                break;
            case Event::done:
                break;
            }
        }
    }

} // namespace

// Appends the text of the workbook's sheets to out. The bytes are taken by value so they can be
// moved into the package. Success means the workbook itself could be opened; a sheet that cannot
// be read does not change the result.
Status read_xlsx_workbook(std::string bytes, std::string& out)
{
    auto package = ZipPackage::open(std::move(bytes));
    if (!package)
        return xlsx_failure(package.error());
    auto root_rels = read_relationships(*package, "");
    if (!root_rels)
        return xlsx_failure(root_rels.error());
    std::string workbook_part = relationship_target(*root_rels, "officeDocument");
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
    StringTable shared_strings;
    std::optional<std::string> shared_error;
    // Empty when the workbook names no shared strings, which is no error here. A cell that still
    // gives an index then fails its own sheet with the range message.
    const std::string sst_part = relationship_target(*rels, "sharedStrings");
    if (!sst_part.empty()) {
        if (auto read = read_shared_strings(*package, sst_part, shared_strings); !read)
            shared_error = read.error();
    }

    const auto sheets = child_named(workbook_root, "sheets");
    for (auto sheet = sheets.first_child(); sheet; sheet = sheet.next_sibling()) {
        if (sheet.type() != pugi::node_element || local_name(sheet) != "sheet")
            continue;
        const std::string name = decode_escapes(sheet.attribute("name").value());
        const std::string_view id = attribute_named(sheet, "id").value();
        const PackageRelationship* rel = nullptr;
        for (const auto& r : *rels)
            if (r.id == id)
                rel = &r;
        // A sheet without a part of cells is left out.
        if (!rel || rel->external || rel->type != "worksheet")
            continue;
        // The callback borrows the package, the string table and rel by reference, so it has to
        // run before this pass of the loop ends. Its status tells append_sheet whether the cells
        // could be read.
        append_sheet(out, name, [&](SheetWriter& writer) {
            return read_sheet(*package, rel->target, shared_strings, shared_error ? &*shared_error : nullptr, writer);
        });
    }
    return {};
}

} // namespace kestrune
