#pragma once

#include "core/result.hpp"

#include <string>

namespace kestrune {

// The plain text of every page of a PDF document in page order, as the PDF library lays it out, unchanged.
// Fails with the system's error text when the file cannot be read, or with a text beginning
// "Failed to read PDF: " when it is not a PDF, is damaged, or is locked by a password.
Result<std::string> extract_pdf_text(const std::string& path);

} // namespace kestrune
