#pragma once

#include "core/cancel.hpp"
#include "core/result.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// The embedding model; pieces and queries must share its vector space, so it is not a setting.
inline constexpr std::string_view EMBEDDING_MODEL = "nomic-embed-text";

// How long one embeddings request may take from connecting to the last byte of the reply. A model that is
// still loading answers within this; a server that never answers cannot hold an indexing run for ever.
inline constexpr std::chrono::seconds EMBEDDING_TIMEOUT { 120 };

// Asks the model server at base_url (the settings' ollama_base_url, joined with "/api/embeddings" as it stands)
// for the embedding of the text. Errors: the HTTP client's text when the request cannot be sent or times out,
// "Ollama embedding error: 404 Not Found" for a status outside 200-299, "error decoding response body" when the
// reply is not {"embedding": [numbers...]} (or [[numbers...]]).
Result<std::vector<float>> get_embedding(const std::string& base_url, const std::string& text,
    const CancelFlag& cancel = {}, std::chrono::milliseconds timeout = EMBEDDING_TIMEOUT);

// Reads a reply body of the embeddings endpoint; fails with "error decoding response body".
Result<std::vector<float>> parse_embedding_reply(std::string_view body);

} // namespace kestrune
