#pragma once

#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kestrune {

// The definition of zip_folder.
nlohmann::json archive_tool_definitions();

// Packs `source` and everything below it into a new ZIP archive at `output` (replacing any file there; its
// folder must exist). Files become Deflate entries, folders and everything that is not a regular file stored
// entries with a trailing "/", all dated with one moment read at the start (UTC). The source folder itself
// gets no entry; a source that is a single file gives one entry with the empty name. Links below the source
// are not followed; parts of the tree that cannot be read are left out without a word. Files are read and
// compressed on a few helper threads ahead of their turn; the archive's bytes are those one thread would write.
//
// Returns {"output": output, "status": "success"}. Fails with the system's error text when `output` cannot be
// created or a file cannot be read, "i/o error: " + the system's text when the archive cannot be written,
// "invalid Zip archive: Duplicate filename" or "Large file option has not been set". After a failure the
// archive is still finished: it keeps the entries written before it.
Result<nlohmann::json> zip_folder_tool(const std::string& source, const std::string& output);

} // namespace kestrune
