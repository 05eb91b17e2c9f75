#pragma once

#include "core/result.hpp"

#include <string>

namespace kestrune {

// The text of a Word document's body as a reader sees it, in document order: each paragraph is a line, and each
// table row a line of its cells joined by tabs, as a sheet's rows are; inside a cell, each paragraph and each row of
// a table in it begins a new line of the cell. A text box is read where its anchor stands, its paragraphs and rows on
// lines of their own, once although Word stores it twice. Runs inside links, smart tags, tracked insertions, content
// controls, simple fields and similar wrappers belong to their paragraph. A tab gives a tab, a line break a line
// feed, a non-breaking hyphen an ordinary hyphen; a soft hyphen gives nothing. Deleted text, field instructions (which
// end with their paragraph when a damaged file never closes them), pictures and their descriptions give nothing, and
// so do footnotes, endnotes, comments, headers and footers. Fails with the system's error text when the file cannot
// be read, or with a text beginning "Invalid .docx file: " when it is not a readable Word document.
Result<std::string> extract_docx_text(const std::string& path);

} // namespace kestrune
