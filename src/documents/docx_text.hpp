#pragma once

#include "core/result.hpp"

#include <string>

namespace kestrune {

// The text of a Word document's top-level paragraphs, each followed by a line feed. Only text standing in
// runs directly inside those paragraphs counts: tables, hyperlinks, insertions, fields, tabs and breaks
// give nothing. Fails with the system's error text when the file cannot be read, or with a text beginning
// "Invalid .docx file: " when it is not a readable Word document.
Result<std::string> extract_docx_text(const std::string& path);

} // namespace kestrune
