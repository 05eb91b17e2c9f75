#pragma once

#include "core/json.hpp"
#include "core/result.hpp"

#include "core/json_value.hpp"
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// One message of a conversation, as the page sends it, the agent builds it, the model server receives it and the
// stored conversations keep it. Absent optional fields differ from empty ones and are never written as null.
struct ChatMessage {
    std::string role; // "system", "user", "assistant", "tool" (any text is kept)
    std::string content;
    std::optional<std::vector<nlohmann::json>> tool_calls; // the model's tool-call objects, carried unchanged
    std::optional<std::string> tool_call_id; // on a "tool" message: the call it answers

    friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// Reading: an object by key (other keys, such as the page's "trace", are dropped; in text a known key given twice
// fails), or an array of exactly [role, content, tool_calls, tool_call_id]; role and content must be strings,
// tool_calls an array or null, tool_call_id a string or null.
Result<ChatMessage> read_chat_message(const JsonView& value);
Result<ChatMessage> read_chat_message_text(std::string_view text);

// A list must be a JSON array; the first element that fails fails the whole list with its message.
Result<std::vector<ChatMessage>> read_chat_messages(const JsonView& value);
Result<std::vector<ChatMessage>> read_chat_messages_text(std::string_view text);

// The record form: role, content, then tool_calls and tool_call_id only when present. Indented text is nested at
// the writer's current level.
void write_chat_message(JsonWriter& writer, const ChatMessage& message);
std::string write_chat_message_text(const ChatMessage& message, JsonLayout layout);

// The value form, as sent to the model server: an object built on the fly, whose keys come out in ascending
// order when written.
nlohmann::json chat_message_to_json(const ChatMessage& message);
nlohmann::json chat_messages_to_json(const std::vector<ChatMessage>& messages);

template <> struct JsonRead<ChatMessage> {
    static Result<ChatMessage> read(const JsonView& v) { return read_chat_message(v); }
};
template <> struct JsonWrite<ChatMessage> {
    static void write(JsonWriter& w, const ChatMessage& v) { write_chat_message(w, v); }
};

} // namespace kestrune
