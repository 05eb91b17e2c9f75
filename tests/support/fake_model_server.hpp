#pragma once

#include "support/fake_http_server.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json_value.hpp"

namespace kestrune {

// A stand-in for the local model server, on 127.0.0.1, for tests of everything that talks to it.
//
//   GET  /api/tags        the model list; {"models": []} until set_models() or enqueue_tags()
//   POST /api/chat        queued replies, each used once in order; then the chat handler if set; else 500
//                         {"error": "no scripted chat reply"}
//   POST /api/embeddings  queued replies; then the embedding function if set; else 500
//                         {"error": "no scripted embedding"}
// Any other path answers 404 unless the test scripts it through http(). Every request is recorded.
//
// The same server runs stand-alone for end-to-end tests: see fake_model_server.md beside this file.
class FakeModelServer {
public:
    explicit FakeModelServer(std::uint16_t port = 0);

    std::uint16_t port() const { return m_http.port(); }
    // "http://127.0.0.1:PORT": what the settings' ollama_base_url should hold.
    std::string base_url() const { return m_http.base_url(); }
    // The underlying server, for paths and replies beyond the helpers below.
    FakeHttpServer& http() { return m_http; }

    // ----- /api/tags
    // Answers every later model-list request with these names (until changed).
    void set_models(const std::vector<std::string>& names);
    // One-off replies ahead of the model list (errors, delays, bodies that are not JSON).
    void enqueue_tags(FakeReply reply);

    // ----- /api/chat
    void enqueue_chat(FakeReply reply);
    // Shorthand: a 200 reply whose message has this content and, when given, these tool calls.
    void enqueue_chat_message(const std::string& content, const nlohmann::json& tool_calls = nullptr);
    // Answers chat requests once the queue is empty.
    void set_chat_handler(FakeHandler handler);

    // ----- /api/embeddings
    void enqueue_embedding(FakeReply reply);
    // Answers every embedding request whose queue is empty with {"embedding": f(prompt)}.
    void set_embedding_function(std::function<std::vector<float>(const std::string& prompt)> f);

    // Requests received on each path, in arrival order.
    std::vector<RecordedRequest> tags_requests() const { return m_http.requests_to("/api/tags"); }
    std::vector<RecordedRequest> chat_requests() const { return m_http.requests_to("/api/chat"); }
    std::vector<RecordedRequest> embedding_requests() const { return m_http.requests_to("/api/embeddings"); }
    // The JSON bodies of the chat requests (the conversation the model was shown each time).
    std::vector<nlohmann::json> chat_bodies() const;

    // A chat reply as the model server sends it: {"model", "created_at", "message": {"role": "assistant",
    // "content", "tool_calls"?}, "done": true, "done_reason": "stop"}.
    static nlohmann::json chat_reply(const std::string& content, const nlohmann::json& tool_calls = nullptr);
    // One element of "tool_calls": {"function": {"name", "arguments"}, "id"?}.
    static nlohmann::json tool_call(
        const std::string& name, const nlohmann::json& arguments, const std::optional<std::string>& id = std::nullopt);

private:
    FakeHttpServer m_http;
    std::mutex m_mutex;
    nlohmann::json m_models = nlohmann::json::array();
    FakeHandler m_chat_handler;
    std::function<std::vector<float>(const std::string&)> m_embedding_function;
};

// Named gates, so scripts can hold replies ("hold": "name") and release them by name.
class NamedGates {
public:
    std::shared_ptr<ReplyGate> get(const std::string& name);

private:
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<ReplyGate>> m_gates;
};

// A reply described in JSON (the stand-alone server's script form; see fake_model_server.md). Throws
// std::invalid_argument on an ill-formed description.
FakeReply fake_reply_from_json(const nlohmann::json& description, NamedGates& gates);

// A recorded request as JSON: {"method", "target", "path", "query", "headers": [[name, value]...], "body"}
// (the body as text, invalid UTF-8 replaced).
nlohmann::json recorded_request_to_json(const RecordedRequest& request);

} // namespace kestrune
