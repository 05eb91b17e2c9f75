/*
 * Walks a folder tree with an explicit stack of listings instead of recursion. list_folder reads a
 * folder completely and closes it before its entries are visited, so one directory handle is open
 * at a time however deep the tree is. The root is examined with stat, which follows a link, while
 * entries below it are typed without following, so a link cannot lead the walk into a loop. A
 * folder is passed to visit before it is listed, an order the folder watcher relies on.
 */
#include "knowledge/folder_walk.hpp"

#include "core/os_error.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace kestrune {

namespace {

    std::string walk_error(const std::filesystem::path& path, int error)
    {
        return "IO error for operation on " + path.string() + ": " + os_error_text(error);
    }

    WalkEntryType type_of_mode(mode_t mode)
    {
        if (S_ISREG(mode))
            return WalkEntryType::file;
        if (S_ISDIR(mode))
            return WalkEntryType::directory;
        if (S_ISLNK(mode))
            return WalkEntryType::symlink;
        return WalkEntryType::other;
    }

    struct Listed {
        std::string name;
        WalkEntryType type;
    };

    Result<std::vector<Listed>> list_folder(const std::filesystem::path& folder)
    {
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr)
            return fail(walk_error(folder, errno));
        std::vector<Listed> entries;
        for (;;) {
            // readdir answers null both at the end and on failure, and leaves errno alone at the
            // end. Cleared before each call, errno tells the two apart.
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                // Saved first because closedir may change errno.
                const int error = errno;
                ::closedir(dir);
                if (error != 0)
                    return fail(walk_error(folder, error));
                return entries;
            }
            const std::string name = entry->d_name;
            // Descending into "." or ".." would make the walk go round without end.
            if (name == "." || name == "..")
                continue;
            WalkEntryType type = WalkEntryType::other;
            switch (entry->d_type) {
            case DT_REG:
                type = WalkEntryType::file;
                break;
            case DT_DIR:
                type = WalkEntryType::directory;
                break;
            case DT_LNK:
                type = WalkEntryType::symlink;
                break;
            // Some file systems do not report a type with the entry, so it is asked for here;
            // AT_SYMLINK_NOFOLLOW keeps a link a link, as DT_LNK does above.
            case DT_UNKNOWN: {
                struct stat st { };
                if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    const int error = errno;
                    ::closedir(dir);
                    return fail(walk_error(folder / name, error));
                }
                type = type_of_mode(st.st_mode);
                break;
            }
            default:
                break;
            }
            entries.push_back({ name, type });
        }
    }

} // namespace

Status walk_folder(const std::filesystem::path& root,
    const std::function<void(const std::filesystem::path& path, WalkEntryType type)>& visit, bool skip_unreadable)
{
    struct stat st { };
    if (::stat(root.c_str(), &st) != 0)
        return fail(walk_error(root, errno));
    const WalkEntryType root_type = type_of_mode(st.st_mode);
    visit(root, root_type);
    if (root_type != WalkEntryType::directory)
        return {};

    // A folder in progress: its listing and the index of the entry to visit next, which lets the
    // walk resume there once a subfolder is done.
    struct Frame {
        std::filesystem::path folder;
        std::vector<Listed> entries;
        std::size_t next = 0;
    };
    std::vector<Frame> stack;
    auto first = list_folder(root);
    // The root has already been visited at this point, so with skip_unreadable an unlistable root
    // still yields its own entry.
    if (!first)
        return skip_unreadable ? Status {} : fail(std::move(first.error()));
    stack.push_back({ root, std::move(*first) });
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.entries.size()) {
            stack.pop_back();
            continue;
        }
        // The index moves on before any descent. For a root holding a (with x inside) and b, the
        // order is root, a, a/x, b: when the frame of a is popped, the root's index already points
        // at b.
        const Listed& entry = top.entries[top.next++];
        std::filesystem::path path = top.folder / entry.name;
        const WalkEntryType type = entry.type;
        visit(path, type);
        if (type == WalkEntryType::directory) {
            auto listed = list_folder(path);
            if (!listed) {
                if (skip_unreadable)
                    continue;
                return fail(std::move(listed.error()));
            }
            // May move the frames in memory and leave top dangling, so nothing after this line may
            // use it; the loop fetches it again.
            stack.push_back({ std::move(path), std::move(*listed) });
        }
    }
    return {};
}

} // namespace kestrune
