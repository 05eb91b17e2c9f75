// The docx reader on any bytes in a file named *.docx.

#include "documents/docx_text.hpp"
#include "extract_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return kestrune::fuzz::extract_from_file(data, size, "input.docx", kestrune::extract_docx_text);
}
