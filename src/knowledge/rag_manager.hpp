#pragma once

#include "core/result.hpp"
#include "knowledge/folder_watcher.hpp"
#include "knowledge/rag_index.hpp"
#include "platform/app_handle.hpp"

#include <memory>
#include <mutex>

namespace kestrune {

// True from the moment an indexing run is accepted until it ends; a running task holds its own reference.
struct IndexingFlag {
    std::mutex mutex;
    bool value = false;
};

// The knowledge-base manager, one per process, registered as shared application state by run(). Each field has
// a lock of its own, held for one short step only (swap the watcher, take or replace the index, test-and-set
// the flag) and never two at once.
struct RagManager {
    std::mutex watcher_mutex;
    std::unique_ptr<FolderWatcher> watcher;

    // The index that searches read. It is replaced whole (at start-up and when an indexing run ends) and never
    // edited, so a reader keeps the reference it took for as long as it needs it.
    std::mutex entries_mutex;
    std::shared_ptr<const RagIndex> entries = std::make_shared<const RagIndex>();

    std::shared_ptr<IndexingFlag> is_indexing = std::make_shared<IndexingFlag>();

    std::shared_ptr<const RagIndex> snapshot()
    {
        std::lock_guard lock(entries_mutex);
        return entries;
    }
    void publish(std::shared_ptr<const RagIndex> index)
    {
        std::lock_guard lock(entries_mutex);
        entries = std::move(index);
    }
};

// Reads "rag_index.json" from the data folder into the manager's entries and prints "Loaded N RAG entries.".
// A missing, unreadable or invalid file leaves the entries as they are and prints nothing.
void load_index(RagManager& manager, const AppHandle& app);

// Start-up of the knowledge base: loads the stored index and, when a knowledge folder is set, starts watching
// it and requests one background indexing run (without waiting for it). Fails only when the data folder cannot
// be resolved.
Status init_knowledge_base(const std::shared_ptr<RagManager>& manager, const AppHandle& app);

} // namespace kestrune
