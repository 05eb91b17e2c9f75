#pragma once

#include "tools/extract/workbook.hpp"

#include <string>

namespace kestrune {

// Readers of the four workbook formats. Each takes the whole file and gives the sheets in workbook order,
// or fails with a text naming the format and what is wrong when the workbook itself cannot be opened.
Result<Workbook> read_xlsx_workbook(std::string bytes);
Result<Workbook> read_xlsb_workbook(std::string bytes);
Result<Workbook> read_ods_workbook(std::string bytes);
Result<Workbook> read_xls_workbook(std::string bytes);

} // namespace kestrune
