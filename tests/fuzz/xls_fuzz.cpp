// The xls reader on any bytes in a file named *.xls.

#include "documents/spreadsheet_text.hpp"
#include "extract_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return kestrune::fuzz::extract_from_file(data, size, "input.xls", kestrune::extract_spreadsheet_text);
}
