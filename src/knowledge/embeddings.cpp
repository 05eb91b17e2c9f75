/*
 * Posts the text to the model server and turns the JSON reply into floats. get_embedding passes on
 * failures in order: the request, the status, the body, then the parsing. parse_embedding_reply
 * accepts the two reply shapes and leaves the numbers of both to read_numbers. Its failures share
 * one error text, whatever went wrong inside.
 */
#include "knowledge/embeddings.hpp"

#include "core/http.hpp"
#include "core/json.hpp"
#include "knowledge/rag_index.hpp"

#include "core/json_value.hpp"

namespace kestrune {

namespace {

    // All or nothing: one element that is not a number fails the whole list. Integers are accepted
    // beside fractions, since a component may be written as 1 or 0, and an empty array gives an
    // empty vector.
    Result<std::vector<float>> read_numbers(const JsonView& list)
    {
        if (list.kind() != JsonKind::Array)
            return fail(std::string(HTTP_DECODE_ERROR));
        std::vector<float> out;
        out.reserve(list.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            const JsonView v = list.element(i);
            switch (v.kind()) {
            case JsonKind::Unsigned:
                out.push_back(static_cast<float>(v.unsigned_number()));
                break;
            case JsonKind::Signed:
                out.push_back(static_cast<float>(v.signed_number()));
                break;
            case JsonKind::Float:
                out.push_back(narrow_to_float(v.float_number()));
                break;
            default:
                return fail(std::string(HTTP_DECODE_ERROR));
            }
        }
        return out;
    }

} // namespace

Result<std::vector<float>> parse_embedding_reply(std::string_view body)
{
    auto tree = parse_json_tree(body);
    if (!tree)
        return fail(std::string(HTTP_DECODE_ERROR));
    const JsonView reply(*tree);
    if (reply.kind() == JsonKind::Array) {
        // The record's sequence form: exactly its one field.
        if (reply.size() != 1)
            return fail(std::string(HTTP_DECODE_ERROR));
        return read_numbers(reply.element(0));
    }
    if (reply.kind() != JsonKind::Object)
        return fail(std::string(HTTP_DECODE_ERROR));
    // Optional, so that a missing field (an error) differs from an empty array (a valid, empty
    // embedding).
    std::optional<std::vector<float>> embedding;
    Status status = reply.for_each_member([&](std::string_view key, const JsonView& value) -> Status {
        if (key != "embedding")
            return {};
        // This text does not reach the caller: it just makes the status fail, and the check after
        // the loop answers with the decode error.
        if (embedding)
            return fail("duplicate field `embedding`");
        KESTRUNE_TRY(numbers, read_numbers(value));
        embedding = std::move(numbers);
        return {};
    });
    if (!status || !embedding)
        return fail(std::string(HTTP_DECODE_ERROR));
    return std::move(*embedding);
}

Result<std::vector<float>> get_embedding(
    const std::string& base_url, const std::string& text, const CancelFlag& cancel, std::chrono::milliseconds timeout)
{
    HttpClientOptions options;
    options.timeout = timeout;
    options.cancel = cancel;
    const HttpClient client(options);
    // Keys in ascending order are also the request's field order: model, then prompt.
    const nlohmann::json body = { { "model", EMBEDDING_MODEL }, { "prompt", text } };
    KESTRUNE_TRY(reply, client.post_json(base_url + "/api/embeddings", body));
    // Checked before the body error, so a refused request is reported by its status even when its
    // body did not arrive whole.
    if (!reply.is_success())
        return fail("Ollama embedding error: " + http_status_text(reply.status));
    if (reply.body_error)
        return fail(*reply.body_error);
    return parse_embedding_reply(reply.body);
}

} // namespace kestrune
