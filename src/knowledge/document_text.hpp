#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrune {

// The document types the knowledge base indexes, by where their text comes from.
enum class DocumentKind { pdf, spreadsheet, html, docx, plain_text };

// The type of a file by its extension, compared without regard to letter case: pdf; xls, xlsx; htm, html; docx;
// md, markdown, txt. The extension is what follows the name's last "." unless that "." is its first character
// (".md" has none); a name without one, or with one that is not UTF-8, is not indexed.
std::optional<DocumentKind> document_kind(const std::filesystem::path& file);

// The document's text: the extractor's for documents, the whole file for plain text. Plain text that opens with a
// UTF-16 byte-order mark (either byte order) is decoded as UTF-16, a UTF-8 byte-order mark is dropped, and
// anything else is read as UTF-8 with each ill-formed sequence replaced by U+FFFD (as are unpaired surrogates in
// UTF-16). Every failure (unreadable file, an extractor's error) gives the empty text.
std::string document_text(const std::filesystem::path& file, DocumentKind kind);

} // namespace kestrune
