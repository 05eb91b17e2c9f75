#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <functional>

namespace kestrune {

enum class WalkEntryType { file, directory, symlink, other };

// Visits the root and everything below it, depth first: each folder's entries in the order the file system lists
// them, a subfolder's contents right after the subfolder's own entry. Links below the root are reported as links
// and not followed; the root itself may be a link (to a folder or a file). Paths are the root joined with the
// relative path. Fails at the first entry that cannot be examined or listed (a missing root, a folder without
// permission), with "IO error for operation on <path>: " and the system's text; with skip_unreadable, a folder
// that cannot be listed is passed over instead (only a root that cannot be examined fails).
Status walk_folder(const std::filesystem::path& root,
    const std::function<void(const std::filesystem::path& path, WalkEntryType type)>& visit,
    bool skip_unreadable = false);

} // namespace kestrune
