#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>

namespace kestrune {

// A running folder watcher; destroying it ends the watching.
class FolderWatcher {
public:
    virtual ~FolderWatcher() = default;
};

enum class FolderNotification { change, error };

// Starts watching a folder (or a single file) and everything below it with inotify. The handler runs on the
// watcher's own thread, once per notification: a file or folder created, written, changed, moved or removed
// anywhere below the root (one change may bring several), or an error of the watch itself. Folders created
// after the start are watched as they appear. Fails when the root cannot be watched.
Result<std::unique_ptr<FolderWatcher>> start_folder_watcher(
    const std::filesystem::path& root, std::function<void(FolderNotification)> handler);

} // namespace kestrune
