#pragma once

#include "core/cancel.hpp"
#include "core/result.hpp"
#include "knowledge/rag_manager.hpp"
#include "platform/app_handle.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace kestrune {

// Drops the running folder watcher (if any) and, when the folder exists, starts watching it.
void start_watching(RagManager& manager, const std::string& folder);

// Requests one background indexing run over the folder; returns at once. A request made while a run goes on is
// dropped.
void start_sync(const std::shared_ptr<RagManager>& manager, const AppHandle& app, const std::string& folder);

// The definition of the tool query_knowledge_base: a JSON array holding one ToolDefinition.
nlohmann::json knowledge_base_tool_definition();

// Embeds the query and answers the five best chunks of the published index as a JSON array of hit objects
// ({score, source, text}), or the embedding request's error text.
Result<nlohmann::json> search_knowledge_base(const AppHandle& app, const std::string& query, const CancelFlag& cancel);

} // namespace kestrune
