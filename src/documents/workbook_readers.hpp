#pragma once

#include "documents/workbook.hpp"

#include <string>

namespace kestrune {

// Readers of the four workbook formats. Each takes the whole file and appends the readable sheets to `out`
// in workbook order (append_sheet), or fails with a text naming the format and what is wrong when the
// workbook itself cannot be opened; `out` then holds whatever was appended before, for the caller to drop.
Status read_xlsx_workbook(std::string bytes, std::string& out);
Status read_xlsb_workbook(std::string bytes, std::string& out);
Status read_ods_workbook(std::string bytes, std::string& out);
Status read_xls_workbook(std::string bytes, std::string& out);

} // namespace kestrune
