/*
 * Walks a file tree with an explicit stack instead of recursion, so depth costs heap memory rather
 * than call stack. Each frame holds one folder's names and the index of the next one to visit. One
 * WalkEntry is reused for all visits, so a visitor must copy what it wants to keep.
 */
#include "tools/dir_walk.hpp"

#include <cstring>
#include <dirent.h>
#include <vector>

namespace kestrune {

namespace {

    // A folder's names are read at once and the folder closed before its children are visited, so a deep tree
    // never holds more than one folder open.
    bool list_names(const std::string& path, std::vector<std::string>& names)
    {
        DIR* dir = ::opendir(path.c_str());
        if (dir == nullptr)
            return false;
        while (const dirent* item = ::readdir(dir)) {
            const char* name = item->d_name;
            // Following "." or ".." would bring the walk back to folders it is already in, and it
            // would not end.
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            names.emplace_back(name);
        }
        ::closedir(dir);
        return true;
    }

    struct Frame {
        std::string path;
        std::string relative;
        std::vector<std::string> names;
        std::size_t next = 0;
    };

} // namespace

Status walk_tree(const std::string& root, const std::function<Status(const WalkEntry&)>& visit)
{
    WalkEntry entry;
    entry.path = root;
    if (::stat(root.c_str(), &entry.info) != 0)
        return {};
    KESTRUNE_TRY_VOID(visit(entry));
    if (!S_ISDIR(entry.info.st_mode))
        return {};

    std::vector<Frame> stack;
    Frame first { root, {}, {}, 0 };
    if (!list_names(root, first.names))
        return {};
    stack.push_back(std::move(first));

    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.names.size()) {
            stack.pop_back();
            continue;
        }
        const std::string& name = top.names[top.next++];
        entry.path = top.path + "/" + name;
        // No leading slash: "a" in the root stays "a", and "b" inside it becomes "a/b".
        entry.relative = top.relative.empty() ? name : top.relative + "/" + name;
        if (::lstat(entry.path.c_str(), &entry.info) != 0)
            continue;
        KESTRUNE_TRY_VOID(visit(entry));
        // lstat reports a link as a link, so a link to a folder fails this test and cannot lead
        // the walk into a loop.
        if (S_ISDIR(entry.info.st_mode)) {
            Frame child { entry.path, entry.relative, {}, 0 };
            if (list_names(child.path, child.names))
                stack.push_back(std::move(child)); // `top` is not used past this point
        }
    }
    return {};
}

} // namespace kestrune
