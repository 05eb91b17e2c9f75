#pragma once

#include "core/result.hpp"
#include "platform/app_handle.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrune {

// One indexed chunk of a document in the knowledge folder.
struct RagEntry {
    std::vector<float> vector;
    std::string text;
    std::string source;
    std::uint64_t mtime = 0; // whole seconds since 1970
};

// A running folder watcher; dropping it stops the watch.
class FolderWatcher {
public:
    virtual ~FolderWatcher() = default;
};

// The knowledge-base manager, one per process, registered as shared application state by run().
struct RagManager {
    std::mutex watcher_mutex;
    std::unique_ptr<FolderWatcher> watcher;

    std::mutex entries_mutex;
    std::vector<RagEntry> entries;

    std::mutex indexing_mutex;
    bool is_indexing = false;
};

// Start-up of the knowledge base: loads the stored index and, when a knowledge folder is set, starts watching
// it and starts one background indexing run. Fails only when the data folder cannot be resolved.
Status init_knowledge_base(const std::shared_ptr<RagManager>& manager, const AppHandle& app);

} // namespace kestrune
