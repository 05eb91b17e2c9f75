#include "app/knowledge_commands.hpp"

#include "core/utf8.hpp"
#include "knowledge/knowledge_base.hpp"

namespace kestrune {

KnowledgeBaseEntry KnowledgeBaseEntry::real()
{
    return KnowledgeBaseEntry {
        [](RagManager& manager, const std::string& folder) { start_watching(manager, folder); },
        [](const std::shared_ptr<RagManager>& manager, const AppHandle& app, const std::string& folder) {
            start_sync(manager, app, folder);
        },
    };
}

Status update_config(const AppHandle& app, const AppConfig& config, const std::shared_ptr<RagManager>& manager,
    const KnowledgeBaseEntry& knowledge_base)
{
    const AppConfig stored = load_config(app);
    // Compared byte for byte: "D:\Docs" and "D:\Docs\" are different folders; clearing the folder changes nothing.
    const bool folder_changed
        = config.knowledge_folder && (!stored.knowledge_folder || *stored.knowledge_folder != *config.knowledge_folder);
    // Saved first: the indexing run reads the model server address from the stored settings, and must see the
    // one sent with this folder. A record that could not be stored starts nothing.
    KESTRUNE_TRY_VOID(save_config(app, config));
    if (folder_changed) {
        const std::string& folder = *config.knowledge_folder;
        knowledge_base.watch(*manager, folder);
        knowledge_base.sync(manager, app, folder);
    }
    return {};
}

Status sync_knowledge_base(
    const AppHandle& app, const std::shared_ptr<RagManager>& manager, const KnowledgeBaseEntry& knowledge_base)
{
    const AppConfig stored = load_config(app);
    if (!stored.knowledge_folder)
        return fail(std::string(KNOWLEDGE_FOLDER_NOT_SELECTED));
    knowledge_base.sync(manager, app, *stored.knowledge_folder);
    return {};
}

Result<std::optional<std::string>> pick_knowledge_folder(
    const AppHandle& app, const std::shared_ptr<RagManager>& manager, const KnowledgeBaseEntry& knowledge_base)
{
    KESTRUNE_TRY(picked, app.desktop().pick_folder(KNOWLEDGE_FOLDER_PICKER_TITLE));
    if (!picked)
        return std::optional<std::string>();
    const std::string folder = utf8_lossy(*picked);
    knowledge_base.watch(*manager, folder);
    knowledge_base.sync(manager, app, folder);
    return std::optional<std::string>(folder);
}

} // namespace kestrune
