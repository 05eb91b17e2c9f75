#pragma once

#include "core/result.hpp"
#include "knowledge/rag_index.hpp"
#include "knowledge/rag_manager.hpp"
#include "platform/app_handle.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestrune {

// The working copy of one indexing run: the published index it started from, edited without touching that
// index (surviving entries are references to it, new entries are held here) until the run publishes the result
// as a new index. Every operation takes the copy's own lock for its one step.
class WorkingEntries {
public:
    explicit WorkingEntries(std::shared_ptr<const RagIndex> base);
    explicit WorkingEntries(const std::vector<RagEntry>& entries);

    std::size_t size() const;
    // Drops every entry whose source is not in the set (files deleted, moved, or from another folder).
    void retain_sources(const std::unordered_set<std::string>& sources);
    // True when an entry has this source and this mtime: the file is unchanged and keeps its entries. Otherwise
    // drops every entry of the file, which is about to be indexed again.
    bool keep_if_unchanged(const std::string& source, std::uint64_t mtime);
    void append(RagEntry entry);
    // Gives the file's entries MTIME_RETRY, so the next run indexes the file again.
    void mark_for_retry(const std::string& source);

    std::shared_ptr<const RagIndex> to_index() const;
    std::vector<RagEntry> to_entries() const;

private:
    static constexpr std::size_t OWN = static_cast<std::size_t>(-1);
    struct Item {
        std::size_t base_row = OWN;
        std::unique_ptr<RagEntry> own;
    };
    const std::string& source_of(const Item& item) const
    {
        return item.base_row == OWN ? item.own->source : m_base->source(item.base_row);
    }

    mutable std::mutex m_mutex;
    std::shared_ptr<const RagIndex> m_base;
    std::vector<Item> m_items;
    std::unordered_map<std::string, std::vector<std::uint64_t>> m_mtimes; // the mtimes each source's entries carry
};

// The "rag-status" payload: {"current"?, "progress", "status", "total"} (keys in ascending order).
std::string rag_status_json(
    std::string_view status, std::size_t progress, std::size_t total, const std::string* current = nullptr);

// Brings the working copy up to date with the folder: lists it, drops the entries of files no longer there,
// leaves unchanged files alone and extracts, cuts and embeds every new or changed file, sending "rag-status"
// events and printing progress lines. Fails (ending the run early) when the folder cannot be listed (before any
// event) or a listed file's metadata cannot be read (after a last "idle" event, progress counting the files
// before it).
Status index_folder(const AppHandle& app, const std::string& folder, const std::shared_ptr<WorkingEntries>& working);

// The body of the indexing task: runs index_folder, publishes the result as the manager's entries (found through
// the application handle), writes "rag_index.json" and clears the flag, also when the run fails.
void run_indexing(const AppHandle& app, const std::string& folder, const std::shared_ptr<WorkingEntries>& working,
    const std::shared_ptr<IndexingFlag>& flag);

} // namespace kestrune
