#include "documents/workbook_readers.hpp"

#include "documents/xml_stream.hpp"
#include "documents/zip_package.hpp"

#include <charconv>
#include <optional>
#include <vector>

namespace kestrune {

namespace {

    using Event = XmlStream::Event;

    // The grid of the largest sheets a spreadsheet program makes; indexes past it come only from damage.
    constexpr std::uint64_t MAX_ROWS = 1048576;
    constexpr std::uint64_t MAX_COLUMNS = 16384;

    std::uint64_t repeat_count(const XmlStream& xml, std::string_view attribute)
    {
        const auto* attr = xml.attribute_local(attribute);
        if (!attr)
            return 1;
        const std::string_view s = attr->value;
        std::uint64_t n = 0;
        const auto res = std::from_chars(s.data(), s.data() + s.size(), n);
        if (res.ec != std::errc() || n == 0)
            return 1;
        return n;
    }

    // The whole document is one stream, so a damaged table is read on to its end and only its sheet is left
    // out, while a fault of the XML itself fails the workbook. Every function here that reads events records
    // such a fault in `xml_error`.
    class ContentReader {
    public:
        explicit ContentReader(XmlStream& xml)
            : m_xml(xml)
        {
        }

        std::string xml_error;

        Result<Event> next()
        {
            auto event = m_xml.next();
            if (!event)
                xml_error = event.error();
            else if (*event == Event::done)
                xml_error = "the document ends inside a table";
            return event;
        }

        bool skip_element()
        {
            auto skipped = m_xml.skip_element();
            if (!skipped)
                xml_error = skipped.error();
            return static_cast<bool>(skipped);
        }

        // Reads on to the end of the element at `depth`, after a fault in its content.
        bool skip_to_end(std::size_t depth)
        {
            for (;;) {
                auto event = next();
                if (!event || *event == Event::done)
                    return false;
                if (*event == Event::end && m_xml.depth() == depth)
                    return true;
            }
        }

        // The rows of the table whose start event was the last one read, up to its end event.
        Status read_table(SheetWriter& writer)
        {
            const std::size_t table_depth = m_xml.depth();
            std::uint64_t row_index = 0;
            std::uint64_t emitted = 0;
            for (;;) {
                auto event = next();
                if (!event || *event == Event::done)
                    return fail(xml_error);
                if (*event == Event::end && m_xml.depth() == table_depth)
                    return {};
                if (*event != Event::start)
                    continue;
                // Rows stand in the table or inside row groups and header-row blocks, which nest; the children of
                // those stay in this loop.
                const auto name = m_xml.local_name();
                if (name == "table-row-group" || name == "table-header-rows" || name == "table-rows")
                    continue;
                if (name != "table-row") {
                    if (!skip_element())
                        return fail(xml_error);
                    continue;
                }
                const std::uint64_t row_repeat = repeat_count(m_xml, "number-rows-repeated");
                KESTRUNE_TRY_VOID(read_row());
                if (!m_row_cells.empty()) {
                    if (row_index + row_repeat > MAX_ROWS)
                        return fail("too many rows");
                    emitted += row_repeat * m_row_cells.size();
                    if (emitted > MAX_SHEET_RANGE_CELLS)
                        return fail("the sheet's used range is too large");
                    for (std::uint64_t k = 0; k < row_repeat; ++k)
                        for (const auto& cell : m_row_cells)
                            if (!writer.add(static_cast<std::uint32_t>(row_index + k),
                                    static_cast<std::uint32_t>(cell.col),
                                    std::string_view(m_row_texts).substr(cell.offset, cell.size)))
                                return fail("the sheet's used range is too large");
                }
                row_index += std::min(row_repeat, MAX_ROWS + 1);
            }
        }

    private:
        struct RowCell {
            std::uint64_t col;
            std::size_t offset;
            std::size_t size;
        };

        // The cells of the row whose start event was the last one read, into m_row_cells.
        Status read_row()
        {
            m_row_cells.clear();
            m_row_texts.clear();
            const std::size_t row_depth = m_xml.depth();
            std::uint64_t col_index = 0;
            for (;;) {
                auto event = next();
                if (!event || *event == Event::done)
                    return fail(xml_error);
                if (*event == Event::end && m_xml.depth() == row_depth)
                    return {};
                if (*event != Event::start)
                    continue;
                const auto name = m_xml.local_name();
                if (name != "table-cell" && name != "covered-table-cell") {
                    if (!skip_element())
                        return fail(xml_error);
                    continue;
                }
                const std::uint64_t col_repeat = repeat_count(m_xml, "number-columns-repeated");
                std::string error;
                auto value = cell_value(error);
                if (!error.empty())
                    return fail(error);
                if (value) {
                    if (col_index + col_repeat > MAX_COLUMNS)
                        return fail("too many columns");
                    const std::size_t offset = m_row_texts.size();
                    m_row_texts += *value;
                    for (std::uint64_t k = 0; k < col_repeat; ++k)
                        m_row_cells.push_back({ col_index + k, offset, value->size() });
                }
                col_index += std::min(col_repeat, MAX_COLUMNS + 1);
            }
        }

        // The shown text of the cell whose start event was the last one read; reads on to its end event.
        std::optional<std::string> cell_value(std::string& error)
        {
            const auto done = [&](std::optional<std::string> value) -> std::optional<std::string> {
                if (!skip_element()) {
                    error = xml_error;
                    return std::nullopt;
                }
                return value;
            };
            // A formula whose result is an error keeps the error code as the cell's shown text.
            for (const auto& attr : m_xml.attributes())
                if (attr.name.ends_with(":value-type") && attr.value == "error")
                    return cell_text(error);

            const std::string_view type = m_xml.attribute("office:value-type");
            if (type.empty())
                return done(std::nullopt);
            // A cell that names its type without a value (a formula saved uncalculated) is an empty cell, as a
            // date or time without its value is.
            if (type == "float" || type == "percentage" || type == "currency") {
                std::string_view s = m_xml.attribute("office:value");
                if (s.empty())
                    return done(std::string());
                if (s.front() == '+')
                    s.remove_prefix(1);
                double v = 0;
                const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
                if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size()) {
                    error = "bad number \"" + std::string(m_xml.attribute("office:value")) + "\"";
                    return std::nullopt;
                }
                return done(display_number(v));
            }
            if (type == "date")
                return done(std::string(m_xml.attribute("office:date-value")));
            if (type == "time")
                return done(std::string(m_xml.attribute("office:time-value")));
            if (type == "boolean") {
                const std::string_view b = m_xml.attribute("office:boolean-value");
                if (b.empty())
                    return done(std::string());
                if (b == "true" || b == "1")
                    return done(std::string("true"));
                if (b == "false" || b == "0")
                    return done(std::string("false"));
                error = "bad boolean \"" + std::string(b) + "\"";
                return std::nullopt;
            }
            if (type == "string") {
                if (const auto* sv = m_xml.find_attribute("office:string-value"))
                    return done(std::string(*sv));
                return cell_text(error);
            }
            error = "unknown value type \"" + std::string(type) + "\"";
            return std::nullopt;
        }

        // The text of a cell: its paragraphs joined by line feeds, with spaces, tabs and line breaks that the
        // format writes as elements. Comments attached to the cell are not its content. Reads on to the
        // cell's end event.
        std::optional<std::string> cell_text(std::string& error)
        {
            const std::size_t cell_depth = m_xml.depth();
            std::string out;
            bool first_paragraph = true;
            std::size_t paragraph_depth = 0;
            const auto failed = [&]() -> std::optional<std::string> {
                error = xml_error;
                return std::nullopt;
            };
            for (;;) {
                auto event = next();
                if (!event || *event == Event::done)
                    return failed();
                const std::size_t depth = m_xml.depth();
                if (*event == Event::end) {
                    if (depth == cell_depth)
                        return out;
                    if (depth == paragraph_depth)
                        paragraph_depth = 0;
                    continue;
                }
                if (*event == Event::text) {
                    if (paragraph_depth != 0)
                        out += m_xml.text();
                    continue;
                }
                const auto name = m_xml.local_name();
                if (paragraph_depth == 0) {
                    // Only paragraphs and headings directly in the cell hold its text.
                    if (depth == cell_depth + 1 && (name == "p" || name == "h")) {
                        if (!first_paragraph)
                            out.push_back('\n');
                        first_paragraph = false;
                        paragraph_depth = depth;
                    } else if (!skip_element()) {
                        return failed();
                    }
                    continue;
                }
                if (name == "s") {
                    out.append(static_cast<std::size_t>(std::min<std::uint64_t>(repeat_count(m_xml, "c"), 1024)), ' ');
                } else if (name == "tab") {
                    out.push_back('\t');
                } else if (name == "line-break") {
                    out.push_back('\n');
                } else if (name != "annotation" && name != "note" && name != "ruby-text") {
                    // Spans, links and the like: their content is the paragraph's.
                    continue;
                }
                if (!skip_element())
                    return failed();
            }
        }

        XmlStream& m_xml;
        std::vector<RowCell> m_row_cells;
        std::string m_row_texts;
    };

} // namespace

Status read_ods_workbook(std::string bytes, std::string& out)
{
    auto package = ZipPackage::open(std::move(bytes));
    if (!package)
        return fail("Invalid ods workbook: " + package.error());
    auto source = office_xml_stream(*package, "content.xml");
    if (!source)
        return fail("Invalid ods workbook: " + source.error());
    XmlStream xml(std::move(*source));
    ContentReader reader(xml);
    const auto xml_failure
        = [](const std::string& error) { return fail("Invalid ods workbook: content.xml: " + error); };
    constexpr std::string_view NO_SPREADSHEET = "Invalid ods workbook: content.xml holds no spreadsheet";

    // Depths: 1 the document, 2 its body, 3 the spreadsheet, 4 a table. Only the first body and the first
    // spreadsheet in it count.
    bool body_seen = false;
    bool in_body = false;
    bool spreadsheet_seen = false;
    bool in_spreadsheet = false;
    bool root_done = false;
    for (;;) {
        auto event = xml.next();
        if (!event)
            return xml_failure(event.error());
        if (*event == Event::done)
            break;
        if (root_done)
            continue;
        const std::size_t depth = xml.depth();
        if (*event == Event::end) {
            root_done = depth == 1;
            if (depth == 2)
                in_body = false;
            if (depth == 3)
                in_spreadsheet = false;
            continue;
        }
        if (*event != Event::start)
            continue;
        const auto name = xml.local_name();
        if (depth == 1 && name != "document-content")
            return fail(std::string(NO_SPREADSHEET));
        if (depth == 2 && !body_seen && name == "body") {
            body_seen = in_body = true;
        } else if (depth == 3 && in_body && !spreadsheet_seen && name == "spreadsheet") {
            spreadsheet_seen = in_spreadsheet = true;
        } else if (depth == 4 && in_spreadsheet && name == "table") {
            const auto* attr = xml.attribute_local("name");
            const std::string sheet_name(attr ? attr->value : std::string_view());
            // The stream goes by once: the cells of a table always come in order, so the writer never asks
            // for a second reading.
            bool read = false;
            append_sheet(out, sheet_name, [&](SheetWriter& writer) -> Status {
                if (read)
                    return fail("the table was read already");
                read = true;
                auto table = reader.read_table(writer);
                if (!table && reader.xml_error.empty())
                    reader.skip_to_end(4);
                return table;
            });
            if (!reader.xml_error.empty())
                return xml_failure(reader.xml_error);
        }
    }
    if (!spreadsheet_seen)
        return fail(std::string(NO_SPREADSHEET));
    return {};
}

} // namespace kestrune
