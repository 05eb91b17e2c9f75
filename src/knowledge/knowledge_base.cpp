/*
 * Connects the knowledge folder to the rest of the application: it watches the folder, starts
 * background indexing and answers searches. start_sync hands a working copy of the published index
 * to a task and uses the manager's flag to allow one run at a time. Searches embed the query and
 * read whichever index is published at that moment, so they need not wait for a run.
 */
#include "knowledge/knowledge_base.hpp"

#include "knowledge/console.hpp"
#include "knowledge/embeddings.hpp"
#include "knowledge/indexing.hpp"
#include "platform/task_runner.hpp"
#include "settings/config.hpp"

#include <cmath>
#include <sys/stat.h>

namespace kestrune {

void start_watching(RagManager& manager, const std::string& folder)
{
    std::lock_guard lock(manager.watcher_mutex);
    // The old watcher goes first, so a missing folder or a failed start leaves none running. The
    // lock is held throughout, so two calls cannot mix their steps.
    manager.watcher.reset();
    struct stat st { };
    if (::stat(folder.c_str(), &st) != 0)
        return;
    // The callback outlives this call and therefore holds its own copy of the folder name.
    auto watcher = start_folder_watcher(
        folder, [folder](FolderNotification notification) { log_folder_change(folder, notification); });
    if (watcher)
        manager.watcher = std::move(*watcher);
}

void log_folder_change(const std::string& folder, FolderNotification notification)
{
    if (notification == FolderNotification::change)
        print_knowledge_line("Change detected in knowledge folder: " + folder);
}

void start_sync(const std::shared_ptr<RagManager>& manager, const AppHandle& app, const std::string& folder)
{
    // The task shares ownership of the flag, so it can clear it without holding the manager.
    std::shared_ptr<IndexingFlag> flag = manager->is_indexing;
    {
        // Test and set happen under one lock, so of two simultaneous requests only one goes on.
        std::lock_guard lock(flag->mutex);
        if (flag->value)
            return;
        flag->value = true;
    }
    try {
        // The snapshot is taken after the flag is set, so it includes the result of the run that
        // last cleared it.
        auto working = std::make_shared<WorkingEntries>(manager->snapshot());
        spawn_task([app, folder, working, flag] { run_indexing(app, folder, working, flag); }, "indexing");
    } catch (...) {
        // No run could be started (no memory, no thread): the next request must find the guard free.
        std::lock_guard lock(flag->mutex);
        flag->value = false;
    }
}

nlohmann::json knowledge_base_tool_definition()
{
    nlohmann::json definition = {
        { "name", "query_knowledge_base" },
        { "description",
            "Search the local knowledge base (RAG) for information in your selected folder. [IMPORTANT] Use this "
            "when the user mentions '資料' (documents), '知識' (knowledge), 'ドキュメント', 'ファイル' (files), or "
            "'ローカル' (local). This tool searches the user's personal documents, NOT the web." },
        { "input_schema",
            { { "type", "object" },
                { "properties",
                    { { "query",
                        { { "type", "string" },
                            { "description", "The search query or question to find relevant information for." } } } } },
                { "required", nlohmann::json::array({ "query" }) } } },
    };
    // array() is explicit because nlohmann brace lists can also turn into objects.
    return nlohmann::json::array({ definition });
}

nlohmann::json hit_to_json(float score, const RagIndex& index, std::size_t entry)
{
    nlohmann::json hit = nlohmann::json::object();
    // JSON has no form for NaN or infinity, hence the null.
    if (std::isfinite(score))
        hit["score"] = static_cast<double>(score);
    else
        hit["score"] = nullptr;
    hit["source"] = index.source(entry);
    hit["text"] = std::string(index.text(entry));
    return hit;
}

nlohmann::json search_index(const RagIndex& index, std::span<const float> query)
{
    nlohmann::json hits = nlohmann::json::array();
    for (const ScoredHit& hit : index.best(query, SEARCH_HITS))
        hits.push_back(hit_to_json(hit.score, index, hit.index));
    return hits;
}

Result<nlohmann::json> search_knowledge_base(const AppHandle& app, const std::string& query, const CancelFlag& cancel)
{
    const AppConfig config = load_config(app);
    // An embedding error returns here, before the manager is looked up. The snapshot comes after
    // this request, so an index published meanwhile is the one searched.
    KESTRUNE_TRY(embedding, get_embedding(config.ollama_base_url, query, cancel));
    // Without a manager the answer is an empty list, not an error.
    auto manager = app.state().get<RagManager>();
    if (!manager)
        return nlohmann::json::array();
    // The published index is immutable: holding the reference is enough, nothing is copied.
    const std::shared_ptr<const RagIndex> index = manager->snapshot();
    // The local reference keeps this index alive even if a run publishes another during the
    // search.
    return search_index(*index, embedding);
}

} // namespace kestrune
