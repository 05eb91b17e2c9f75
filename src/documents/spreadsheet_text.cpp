/*
 * Loads a workbook file into memory and turns it into UTF-8 text with one of four readers that
 * share a signature: file bytes by value in, text into a caller's string, status back. The path's
 * extension picks the reader, and an extension that matches none leads to trying them in turn.
 */
#include "documents/spreadsheet_text.hpp"

#include "core/fs.hpp"
#include "core/utf8.hpp"
#include "documents/workbook_readers.hpp"

namespace kestrune {

namespace {

    using Reader = Status (*)(std::string, std::string&);

    std::string lower_extension(const std::string& path)
    {
        const auto slash = path.rfind('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        const auto dot = name.rfind('.');
        // A leading dot belongs to the name, so ".xlsx" has no extension, while "a.b/Book.XLSX"
        // gives "xlsx".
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

    // The workbook's text, or the error that kept it from being opened.
    Result<std::string> workbook_text(const std::string& path, std::string bytes)
    {
        std::string text;
        if (const Reader reader = reader_for(lower_extension(path))) {
            // A known extension is final: its reader's error is returned and no other format is
            // tried.
            KESTRUNE_TRY_VOID(reader(std::move(bytes), text));
            return text;
        }
        for (const Reader reader : { read_xls_workbook, read_xlsx_workbook, read_xlsb_workbook, read_ods_workbook }) {
            // Drops what a failed reader may have left behind; each attempt also gets its own copy
            // of the bytes.
            text.clear();
            if (reader(bytes, text))
                return text;
        }
        return fail("Cannot detect file format");
    }

} // namespace

Result<std::string> extract_spreadsheet_text(const std::string& path)
{
    KESTRUNE_TRY(bytes, read_file_bytes(std::filesystem::path(path)));
    KESTRUNE_TRY(text, workbook_text(path, std::move(bytes)));
    if (!is_valid_utf8(text))
        text = utf8_lossy(text);
    return text;
}

} // namespace kestrune
