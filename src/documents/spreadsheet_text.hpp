#pragma once

#include "core/result.hpp"

#include <string>
#include <string_view>

namespace kestrune {

// Heading of each sheet's block; the sheet's name replaces "{}".
inline constexpr std::string_view SHEET_HEADER_FORMAT = "\n--- Sheet: {} ---\n";

// The text of a workbook (xls, xlsx, xlsb or ods, chosen by the file's extension; other extensions try
// each format in turn): for each readable sheet in workbook order its heading, then one line per row of its
// used range with the cells' display forms joined by tabs. A sheet that cannot be read is left out. Fails
// when the workbook cannot be opened: with the system's error text when the file cannot be read, with
// "Cannot detect file format" when no format fits an unknown extension, else with the reader's error text.
Result<std::string> extract_spreadsheet_text(const std::string& path);

} // namespace kestrune
