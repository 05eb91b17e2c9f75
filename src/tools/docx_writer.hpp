#pragma once

#include "core/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// A minimal word-processing package (Office Open XML): content types, the package relationship and the main
// document, whose body holds one plain paragraph per text, each with a single run and no formatting.
//
// Texts are written so that every input gives a well-formed document: markup characters are escaped, bytes
// that are not UTF-8 become U+FFFD, characters XML cannot carry (control characters other than tab and carriage
// return, U+FFFE, U+FFFF) are left out, a tab becomes Word's tab mark and a carriage return a line break, since
// XML readers would otherwise fold them into a space and a line feed. Fails only when the document
// part outgrows what one archive entry can hold ("Large file option has not been set").
Result<std::string> build_docx_package(const std::vector<std::string>& paragraphs);

// The main document part alone (word/document.xml).
std::string docx_document_xml(const std::vector<std::string>& paragraphs);

} // namespace kestrune
