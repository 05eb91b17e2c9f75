#pragma once

#include "core/fs.hpp"
#include "core/result.hpp"
#include "knowledge/rag_index.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kestrune {

// The index file "rag_index.json": one compact JSON array of entries, each {"vector", "text", "source", "mtime"}
// in that order, vector components in the shortest form that reads back as the same 32-bit float (format_shortest).

inline constexpr std::string_view INDEX_FILE_NAME = "rag_index.json";

// Reads an index file, streaming it straight into the index's storage (the file's text is never held whole).
// The file is accepted only when it is valid UTF-8 holding one JSON array, with nothing but white space around
// it, whose elements are each an object with each of the four keys exactly once (other keys are ignored) or an
// array of exactly the four values: "vector" an array of numbers, "text" and "source" strings, "mtime" an
// integer from 0 to 2^64-1 written without fraction or exponent. Anything else rejects the whole file.
//
// A vector with a component too large for a 32-bit float is never kept: that entry is left out and the other
// entries of its file get MTIME_RETRY, so the next indexing run embeds the file again.
Result<std::shared_ptr<const RagIndex>> read_index_file(const std::filesystem::path& path);

// The same reading over text held in memory.
Result<std::shared_ptr<const RagIndex>> parse_index_text(std::string_view text);

// Writes the index in the compact form, handing the text to the sink piece by piece. An entry whose vector is
// not finite is left out (it could not be read back).
Status write_index(const RagIndex& index, const FileSink& sink);
std::string write_index_text(const RagIndex& index);

// Replaces the file in one step (temporary file, then rename), so a crash during the write keeps the old file.
Status write_index_file(const std::filesystem::path& path, const RagIndex& index);

} // namespace kestrune
