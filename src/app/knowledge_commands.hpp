#pragma once

#include "core/result.hpp"
#include "knowledge/rag_manager.hpp"
#include "platform/app_handle.hpp"
#include "settings/config.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// The two ways into the knowledge base these commands use: replace the folder watcher, and request one
// background indexing run. They are the knowledge base's own functions; tests put recorders in their place.
struct KnowledgeBaseEntry {
    std::function<void(RagManager&, const std::string& folder)> watch;
    std::function<void(const std::shared_ptr<RagManager>&, const AppHandle&, const std::string& folder)> sync;

    static KnowledgeBaseEntry real();
};

inline constexpr std::string_view KNOWLEDGE_FOLDER_NOT_SELECTED = "Knowledge folder not selected";
inline constexpr const char* KNOWLEDGE_FOLDER_PICKER_TITLE = "Select Knowledge Folder";

// Saves the whole record. Then, when its knowledge_folder is present and differed byte for byte from the stored
// one (or none was stored), the new folder is watched and one indexing run is requested. Fails with the save's
// error text, having started nothing.
Status update_config(const AppHandle& app, const AppConfig& config, const std::shared_ptr<RagManager>& manager,
    const KnowledgeBaseEntry& knowledge_base = KnowledgeBaseEntry::real());

// Requests one indexing run over the stored folder; "Knowledge folder not selected" when none is stored.
Status sync_knowledge_base(const AppHandle& app, const std::shared_ptr<RagManager>& manager,
    const KnowledgeBaseEntry& knowledge_base = KnowledgeBaseEntry::real());

// Lets the user choose a folder; watches and indexes it and answers its path (invalid UTF-8 replaced), or none
// when the dialog was cancelled. Saves nothing. Fails only when the dialog itself fails.
Result<std::optional<std::string>> pick_knowledge_folder(const AppHandle& app,
    const std::shared_ptr<RagManager>& manager, const KnowledgeBaseEntry& knowledge_base = KnowledgeBaseEntry::real());

} // namespace kestrune
