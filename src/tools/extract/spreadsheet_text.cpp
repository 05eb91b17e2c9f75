/*
 * Turns a spreadsheet file into plain text, one headed block of tab-separated rows per sheet. The
 * file is read whole, a reader chosen by extension or by trial makes a Workbook of it, and the
 * sheets are written in workbook order. Sheets that cannot be read or written are left out and do
 * not fail the call.
 */
#include "tools/extract/spreadsheet_text.hpp"

#include "core/fs.hpp"
#include "core/utf8.hpp"
#include "tools/extract/workbook_readers.hpp"

namespace kestrune {

namespace {

    using Reader = Result<Workbook> (*)(std::string);

    // Looks only at the file name, so "/a.b/Q1.XLSX" gives "xlsx" and "/a.b/Q1" gives nothing. A
    // name such as ".ods", whose only dot comes first, has no extension either.
    std::string lower_extension(const std::string& path)
    {
        const auto slash = path.rfind('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        const auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0)
            return {};
        std::string ext = name.substr(dot + 1);
        for (char& c : ext)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return ext;
    }

    Reader reader_for(const std::string& ext)
    {
        if (ext == "xls" || ext == "xla")
            return read_xls_workbook;
        if (ext == "xlsx" || ext == "xlsm" || ext == "xlam")
            return read_xlsx_workbook;
        if (ext == "xlsb")
            return read_xlsb_workbook;
        if (ext == "ods")
            return read_ods_workbook;
        return nullptr;
    }

    // A known extension settles the reader, and its error is final. Otherwise each reader gets its
    // own copy of the bytes, and the first success wins.
    Result<Workbook> open_workbook(const std::string& path, std::string bytes)
    {
        if (const Reader reader = reader_for(lower_extension(path)))
            return reader(std::move(bytes));
        for (const Reader reader : { read_xls_workbook, read_xlsx_workbook, read_xlsb_workbook, read_ods_workbook }) {
            auto workbook = reader(bytes);
            if (workbook)
                return workbook;
        }
        return fail("Cannot detect file format");
    }

    void append_header(std::string& out, std::string_view name)
    {
        // The format must hold "{}", since hole is used without a test.
        const auto hole = SHEET_HEADER_FORMAT.find("{}");
        out += SHEET_HEADER_FORMAT.substr(0, hole);
        out += name;
        out += SHEET_HEADER_FORMAT.substr(hole + 2);
    }

} // namespace

Result<std::string> extract_spreadsheet_text(const std::string& path)
{
    auto bytes = read_file_bytes(std::filesystem::path(path));
    if (!bytes)
        return fail(bytes.error());
    auto workbook = open_workbook(path, std::move(*bytes));
    if (!workbook)
        return fail(workbook.error());

    std::string text;
    for (auto& sheet : *workbook) {
        if (!sheet.cells)
            continue;
        // Built apart from text, so that a sheet whose rows fail leaves no header behind. An empty
        // sheet succeeds and shows its header alone.
        std::string block;
        append_header(block, sheet.name);
        if (!append_sheet_rows(block, std::move(*sheet.cells)))
            continue;
        text += block;
    }
    if (!is_valid_utf8(text))
        text = utf8_lossy(text);
    return text;
}

} // namespace kestrune
