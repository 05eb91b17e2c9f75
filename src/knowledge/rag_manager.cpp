/*
 * Brings the knowledge base up at start: the stored index is loaded into the manager first, then
 * the configured folder is watched and synced.
 */
#include "knowledge/rag_manager.hpp"

#include "knowledge/console.hpp"
#include "knowledge/index_file.hpp"
#include "knowledge/knowledge_base.hpp"
#include "settings/config.hpp"

#include <sys/stat.h>

namespace kestrune {

void load_index(RagManager& manager, const AppHandle& app)
{
    auto data_dir = app.app_data_dir();
    if (!data_dir)
        return;
    const std::filesystem::path path = *data_dir / INDEX_FILE_NAME;
    struct stat st { };
    if (::stat(path.c_str(), &st) != 0)
        return;
    auto index = read_index_file(path);
    if (!index)
        return;
    // The file is read before the lock is taken, so searches wait only for the swap and the
    // message.
    std::lock_guard lock(manager.entries_mutex);
    manager.entries = std::move(*index);
    print_knowledge_line("Loaded " + std::to_string(manager.entries->size()) + " RAG entries.");
}

Status init_knowledge_base(const std::shared_ptr<RagManager>& manager, const AppHandle& app)
{
    KESTRUNE_TRY_VOID(app.app_data_dir());
    // Loading comes before the sync starts, so the stored index cannot overwrite a newer one
    // published by that run.
    load_index(*manager, app);
    const AppConfig config = load_config(app);
    if (config.knowledge_folder) {
        start_watching(*manager, *config.knowledge_folder);
        start_sync(manager, app, *config.knowledge_folder);
    }
    return {};
}

} // namespace kestrune
