#pragma once

#include "core/cancel.hpp"
#include "core/result.hpp"
#include "knowledge/folder_watcher.hpp"
#include "knowledge/rag_index.hpp"
#include "knowledge/rag_manager.hpp"
#include "platform/app_handle.hpp"

#include <cstddef>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>

namespace kestrune {

// How many pieces a knowledge-base query answers.
inline constexpr std::size_t SEARCH_HITS = 5;

// Drops the running folder watcher (if any) and, when the folder exists, starts watching it and everything
// below it; each change prints "Change detected in knowledge folder: <folder>". Nothing is reported.
void start_watching(RagManager& manager, const std::string& folder);

// What the watcher does with one notification: a change prints its line naming the watched folder, an error is
// dropped.
void log_folder_change(const std::string& folder, FolderNotification notification);

// Requests one background indexing run over the folder; returns at once. A request made while a run goes on is
// dropped.
void start_sync(const std::shared_ptr<RagManager>& manager, const AppHandle& app, const std::string& folder);

// The definition of the tool query_knowledge_base: a JSON array holding one ToolDefinition.
nlohmann::json knowledge_base_tool_definition();

// One hit as the model receives it: {"score", "source", "text"}; a score that is not finite is written null.
nlohmann::json hit_to_json(float score, const RagIndex& index, std::size_t entry);

// The SEARCH_HITS best entries of the index for an embedded query, as a JSON array of hit objects, best first.
nlohmann::json search_index(const RagIndex& index, std::span<const float> query);

// Embeds the query and answers the five best chunks of the published index as a JSON array of hit objects
// ({score, source, text}), or the embedding request's error text.
Result<nlohmann::json> search_knowledge_base(const AppHandle& app, const std::string& query, const CancelFlag& cancel);

} // namespace kestrune
