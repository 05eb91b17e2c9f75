#pragma once

#include "core/result.hpp"

#include <functional>
#include <string>
#include <sys/stat.h>

namespace kestrune {

struct WalkEntry {
    std::string path; // the root joined with the relative path
    std::string relative; // components below the root joined by "/" (raw bytes); empty for the root itself
    struct stat info { }; // the root's status with links followed; every other entry's own (links not followed)
};

// Visits `root` and everything below it depth-first: each folder before its contents, the entries of one
// folder in the order the system lists them (no sorting). The root is followed when it is a link; links below
// it are visited as entries and never entered. Whatever cannot be read (the root missing, a folder that cannot
// be listed, an entry gone before it could be looked at) is skipped silently. A visitor's failure ends the walk
// and is returned.
Status walk_tree(const std::string& root, const std::function<Status(const WalkEntry&)>& visit);

} // namespace kestrune
