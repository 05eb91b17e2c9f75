#pragma once

#include "core/result.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestrune {

// How long check_ollama waits for the model server, from connecting to the reply's head.
inline constexpr std::chrono::milliseconds CHECK_OLLAMA_TIMEOUT = std::chrono::seconds(2);

// The bodies of the commands check_ollama and get_ollama_models, given the settings' ollama_base_url (the
// commands read it afresh with load_config on every call). Both send GET to the base address followed by
// "/api/tags", exactly as stored.

// True when the model server answers with a 2xx status within CHECK_OLLAMA_TIMEOUT; false for any other
// status and for any failure (refused, unreachable, too slow, not a valid address). When the HTTP library cannot
// be loaded the answer is false too, and the first such check of the process writes the cause to standard error.
Result<bool> check_ollama(const std::string& ollama_base_url);

// The names of the server's models in its order. Waits as long as the server takes. Fails with the HTTP
// client's text when the request or the body fails or the body is not JSON, and with "Invalid response from
// Ollama" when the JSON holds no "models" list; the status is not looked at.
Result<std::vector<std::string>> get_ollama_models(const std::string& ollama_base_url);

// The "name" texts of the elements of a "models" list; elements without a text "name" are skipped.
std::vector<std::string> collect_model_names(const nlohmann::json& models);

} // namespace kestrune
