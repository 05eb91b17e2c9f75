/*
 * Converts chat messages between JSON and ChatMessage. Single messages are read through one shared
 * RecordReader, and lists through the generic JSON helpers. Output comes either as text streamed
 * through a JsonWriter or as an nlohmann value built in memory, and both forms leave out absent
 * optional fields, so a change to the fields has to be made in the reader and in both writers.
 */
#include "agent/chat_message.hpp"

namespace kestrune {

namespace {

    const RecordReader<ChatMessage>& message_reader()
    {
        // Built once, on the first call, and safe to initialise from several threads. The order of
        // the fields is also their position in the array form, so reordering them would change
        // which element is read as what.
        static const RecordReader<ChatMessage> reader = RecordReader<ChatMessage>("ChatMessage")
                                                            .field("role", &ChatMessage::role)
                                                            .field("content", &ChatMessage::content)
                                                            .field("tool_calls", &ChatMessage::tool_calls)
                                                            .field("tool_call_id", &ChatMessage::tool_call_id);
        return reader;
    }

} // namespace

Result<ChatMessage> read_chat_message(const JsonView& value)
{
    return message_reader().read(value);
}

Result<ChatMessage> read_chat_message_text(std::string_view text)
{
    return message_reader().read_text(text);
}

Result<std::vector<ChatMessage>> read_chat_messages(const JsonView& value)
{
    return read_json_as<std::vector<ChatMessage>>(value);
}

Result<std::vector<ChatMessage>> read_chat_messages_text(std::string_view text)
{
    return read_json_text_as<std::vector<ChatMessage>>(text);
}

void write_chat_message(JsonWriter& writer, const ChatMessage& message)
{
    writer.begin_object().member("role", message.role).member("content", message.content);
    // Tests presence, not content: an empty list is still written, as [].
    if (message.tool_calls)
        writer.member("tool_calls", *message.tool_calls);
    if (message.tool_call_id)
        writer.member("tool_call_id", *message.tool_call_id);
    writer.end_object();
}

std::string write_chat_message_text(const ChatMessage& message, JsonLayout layout)
{
    JsonWriter writer(layout);
    write_chat_message(writer, message);
    return writer.take();
}

nlohmann::json chat_message_to_json(const ChatMessage& message)
{
    nlohmann::json out = nlohmann::json::object();
    out["role"] = message.role;
    out["content"] = message.content;
    if (message.tool_calls)
        out["tool_calls"] = *message.tool_calls;
    if (message.tool_call_id)
        out["tool_call_id"] = *message.tool_call_id;
    return out;
}

nlohmann::json chat_messages_to_json(const std::vector<ChatMessage>& messages)
{
    // Starting from an array makes an empty conversation come out as [] and not as null.
    nlohmann::json out = nlohmann::json::array();
    for (const ChatMessage& message : messages)
        out.push_back(chat_message_to_json(message));
    return out;
}

} // namespace kestrune
