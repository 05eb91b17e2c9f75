/*
 * Answers the three model endpoints through handlers registered on the HTTP server, which turns to
 * them once a path's queue is empty; the enqueue helpers only fill those queues. Requests are
 * answered on other threads than the test's, so m_mutex guards the model list, chat handler and
 * embedding function that both sides touch. The JSON half builds a reply in layers: a body first,
 * then status, headers, timing and failure options over it. Gates are looked up by name, so a
 * script and the code that releases it meet at the same object.
 */
#include "support/fake_model_server.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace kestrune {

FakeModelServer::FakeModelServer(std::uint16_t port)
    : m_http(port)
{
    m_http.set_handler("/api/tags", [this](const RecordedRequest&) {
        std::lock_guard lock(m_mutex);
        return FakeReply::json({ { "models", m_models } });
    });
    m_http.set_handler("/api/chat", [this](const RecordedRequest& request) {
        // Copied under the lock but called after it is released: a chat handler may block, or call
        // set_chat_handler() itself, which would deadlock on this non-recursive mutex if it were
        // still held.
        FakeHandler handler;
        {
            std::lock_guard lock(m_mutex);
            handler = m_chat_handler;
        }
        if (handler)
            return handler(request);
        return FakeReply::json({ { "error", "no scripted chat reply" } }, 500);
    });
    m_http.set_handler("/api/embeddings", [this](const RecordedRequest& request) {
        std::function<std::vector<float>(const std::string&)> f;
        {
            std::lock_guard lock(m_mutex);
            f = m_embedding_function;
        }
        if (!f)
            return FakeReply::json({ { "error", "no scripted embedding" } }, 500);
        // A body that is not JSON comes back as a discarded value, for which is_object() is false.
        // Then, as with a missing or non-text "prompt", the function is called with an empty
        // string rather than the request failing.
        const auto body = request.json_body();
        std::string prompt;
        if (body.is_object() && body.contains("prompt") && body["prompt"].is_string())
            prompt = body["prompt"].get<std::string>();
        return FakeReply::json({ { "embedding", f(prompt) } });
    });
}

void FakeModelServer::set_models(const std::vector<std::string>& names)
{
    // Built before locking, so a concurrent model-list request waits only for the move. The new
    // list replaces the old one whole; no names gives [].
    nlohmann::json models = nlohmann::json::array();
    for (const auto& name : names)
        models.push_back({ { "name", name }, { "model", name }, { "size", 1000 } });
    std::lock_guard lock(m_mutex);
    m_models = std::move(models);
}

void FakeModelServer::enqueue_tags(FakeReply reply)
{
    m_http.enqueue("/api/tags", std::move(reply));
}

void FakeModelServer::enqueue_chat(FakeReply reply)
{
    m_http.enqueue("/api/chat", std::move(reply));
}

void FakeModelServer::enqueue_chat_message(const std::string& content, const nlohmann::json& tool_calls)
{
    enqueue_chat(FakeReply::json(chat_reply(content, tool_calls)));
}

// An empty handler brings back the 500 reply. A request that has already copied the old handler
// still finishes with it.
void FakeModelServer::set_chat_handler(FakeHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_chat_handler = std::move(handler);
}

void FakeModelServer::enqueue_embedding(FakeReply reply)
{
    m_http.enqueue("/api/embeddings", std::move(reply));
}

void FakeModelServer::set_embedding_function(std::function<std::vector<float>(const std::string&)> f)
{
    std::lock_guard lock(m_mutex);
    m_embedding_function = std::move(f);
}

std::vector<nlohmann::json> FakeModelServer::chat_bodies() const
{
    // A body that is not JSON still takes its place as a discarded value, so index i here matches
    // chat_requests()[i].
    std::vector<nlohmann::json> out;
    for (const auto& r : chat_requests())
        out.push_back(r.json_body());
    return out;
}

nlohmann::json FakeModelServer::chat_reply(const std::string& content, const nlohmann::json& tool_calls)
{
    nlohmann::json message = { { "role", "assistant" }, { "content", content } };
    // Only null leaves the key out; an empty array is sent as "tool_calls": [].
    if (!tool_calls.is_null())
        message["tool_calls"] = tool_calls;
    return { { "model", "fake-model" }, { "created_at", "2024-01-01T00:00:00Z" }, { "message", message },
        { "done", true }, { "done_reason", "stop" } };
}

nlohmann::json FakeModelServer::tool_call(
    const std::string& name, const nlohmann::json& arguments, const std::optional<std::string>& id)
{
    nlohmann::json call = { { "function", { { "name", name }, { "arguments", arguments } } } };
    if (id)
        call["id"] = *id;
    return call;
}

std::shared_ptr<ReplyGate> NamedGates::get(const std::string& name)
{
    std::lock_guard lock(m_mutex);
    // operator[] inserts a null pointer for a new name, filled in just below. Whoever asks first,
    // script or releaser, creates the gate, and later calls with that name get the same one.
    auto& gate = m_gates[name];
    if (!gate)
        gate = std::make_shared<ReplyGate>();
    return gate;
}

namespace {

    // An absent key means no wait. 250 gives 250 ms; -1, 1.5 and "250" are rejected.
    std::chrono::milliseconds millis(const nlohmann::json& d, const char* key)
    {
        if (!d.contains(key))
            return std::chrono::milliseconds(0);
        if (!d[key].is_number_integer() || d[key].get<std::int64_t>() < 0)
            throw std::invalid_argument(std::string("\"") + key + "\" must be a whole number of milliseconds");
        return std::chrono::milliseconds(d[key].get<std::int64_t>());
    }

} // namespace

FakeReply fake_reply_from_json(const nlohmann::json& d, NamedGates& gates)
{
    if (!d.is_object())
        throw std::invalid_argument("a reply must be a JSON object");
    static const char* const KNOWN[] = { "status", "reason", "headers", "json", "body", "message", "delay_ms",
        "body_delay_ms", "hold", "truncate_after", "drop", "raw" };
    // Rejecting unknown keys makes a slip such as "delay" for "delay_ms" fail at once instead of
    // being silently ignored.
    for (const auto& [key, value] : d.items()) {
        if (std::find(std::begin(KNOWN), std::end(KNOWN), key) == std::end(KNOWN))
            throw std::invalid_argument("unknown reply key \"" + key + "\"");
    }
    FakeReply reply;
    // The first of "message", "json" and "body" that is present wins and the others are ignored.
    // This must come before the other fields, because the helpers' result replaces the whole
    // reply.
    if (d.contains("message")) {
        const auto& m = d["message"];
        if (!m.is_object())
            throw std::invalid_argument("\"message\" must be an object");
        reply = FakeReply::json(FakeModelServer::chat_reply(
            m.value("content", std::string()), m.contains("tool_calls") ? m["tool_calls"] : nlohmann::json()));
    } else if (d.contains("json")) {
        reply = FakeReply::json(d["json"]);
    } else if (d.contains("body")) {
        if (!d["body"].is_string())
            throw std::invalid_argument("\"body\" must be a text");
        reply.body = d["body"].get<std::string>();
    }
    // Overrides the helpers' 200, so {"json": {"error": "busy"}, "status": 503} sends that JSON
    // with a 503.
    if (d.contains("status")) {
        if (!d["status"].is_number_integer())
            throw std::invalid_argument("\"status\" must be a number");
        reply.status = d["status"].get<int>();
    }
    reply.reason = d.value("reason", std::string());
    if (d.contains("headers")) {
        const auto& h = d["headers"];
        std::vector<HttpHeader> headers;
        if (h.is_object()) {
            for (const auto& [name, value] : h.items())
                headers.push_back({ name, value.get<std::string>() });
        } else if (h.is_array()) {
            // Unlike the object form, whose keys are unique and sorted, the list keeps the given
            // order and allows a name to repeat.
            for (const auto& pair : h) {
                if (!pair.is_array() || pair.size() != 2)
                    throw std::invalid_argument("each header must be [name, value]");
                headers.push_back({ pair[0].get<std::string>(), pair[1].get<std::string>() });
            }
        } else {
            throw std::invalid_argument("\"headers\" must be an object or a list of [name, value]");
        }
        // Headers given replace those a helper set (the JSON Content-Type) of the same name.
        for (const auto& given : headers) {
            // Runs before the given headers are added, so only the helper's are removed and two
            // given "Set-Cookie" entries both survive. "content-type" replaces "Content-Type".
            std::erase_if(reply.headers, [&](const HttpHeader& old) {
                if (old.name.size() != given.name.size())
                    return false;
                for (std::size_t i = 0; i < old.name.size(); ++i)
                    if (std::tolower(static_cast<unsigned char>(old.name[i]))
                        != std::tolower(static_cast<unsigned char>(given.name[i])))
                        return false;
                return true;
            });
        }
        reply.headers.insert(reply.headers.end(), headers.begin(), headers.end());
    }
    reply.delay = millis(d, "delay_ms");
    reply.body_delay = millis(d, "body_delay_ms");
    // Replies that hold on the same name share one gate, so a single open() releases them
    // together.
    if (d.contains("hold"))
        reply.gate = gates.get(d["hold"].get<std::string>());
    if (d.contains("truncate_after"))
        reply.truncate_after = d["truncate_after"].get<std::size_t>();
    reply.drop = d.value("drop", false);
    if (d.contains("raw"))
        reply.raw = d["raw"].get<std::string>();
    return reply;
}

nlohmann::json recorded_request_to_json(const RecordedRequest& request)
{
    // Pairs in an array rather than an object, so that repeated names and arrival order are kept.
    // The text goes through utf8_lossy because dumping JSON throws on invalid UTF-8 by default.
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& h : request.headers)
        headers.push_back({ utf8_lossy(h.name), utf8_lossy(h.value) });
    return { { "method", request.method }, { "target", utf8_lossy(request.target) },
        { "path", utf8_lossy(request.path) }, { "query", utf8_lossy(request.query) }, { "headers", headers },
        { "body", utf8_lossy(request.body) } };
}

} // namespace kestrune
