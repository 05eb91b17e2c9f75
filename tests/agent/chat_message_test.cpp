/*
 * Pins how chat messages are read from JSON and written back, down to the exact error texts.
 * Accepted and refused messages go through one helper that runs the text reader and the value
 * reader side by side, so a table row checks both paths at once. A repeated key and whole lists do
 * not go through that helper and are tested by direct calls. The last test goes the other way: it
 * builds one message in memory, compares its written forms with literal strings, then reads two of
 * them back.
 */
#include "agent/chat_message.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

    // Reads a text both as JSON text and as an already parsed value; both must agree.
    Result<ChatMessage> read_both(const std::string& text)
    {
        auto from_text = read_chat_message_text(text);
        auto value = parse_json_value(text);
        // Text that does not parse ends here with its own prefix, so the two readers are compared
        // on well-formed JSON only.
        if (!value)
            return fail("not JSON: " + value.error());
        auto from_value = read_chat_message(*value);
        // EXPECT is needed here, because the ASSERT macros return without a value and do not
        // compile in a function that returns a Result. The test goes on after a mismatch, so the
        // blocks below check both results before they use them.
        EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
        if (from_text && from_value) {
            EXPECT_EQ(*from_text, *from_value) << text;
        }
        // Failing together is not enough: the texts must be equal too, which lets the refusal
        // table hold one expected text for both readers.
        if (!from_text && !from_value) {
            EXPECT_EQ(from_text.error(), from_value.error()) << text;
        }
        return from_text;
    }

    TEST(ChatMessage, ReadsAndWritesBackWhatTheRecordHolds)
    {
        struct Case {
            const char* text;
            const char* written; // compact record form
        };
        // The written form has its keys in the order role, content, tool_calls, tool_call_id,
        // whatever order the input had. A null optional field vanishes, while an empty list or an
        // empty string is kept, and an unknown key such as trace is dropped. An array is read by
        // position in that same order.
        const Case cases[] = {
            { R"({"role":"user","content":"Hi","trace":[{"role":"thought","content":"x"}]})",
                R"({"role":"user","content":"Hi"})" },
            { R"({"content":"","role":"assistant","tool_calls":null})", R"({"role":"assistant","content":""})" },
            { R"({"role":"assistant","content":"","tool_calls":[]})",
                R"({"role":"assistant","content":"","tool_calls":[]})" },
            { R"({"role":"tool","content":"42","tool_call_id":""})",
                R"({"role":"tool","content":"42","tool_call_id":""})" },
            { R"({"role":"tool","content":"42","tool_call_id":null})", R"({"role":"tool","content":"42"})" },
            { R"(["user","Hi",null,null])", R"({"role":"user","content":"Hi"})" },
            { R"(["narrator","x",[{"b":1,"a":2}],"id-1"])",
                R"({"role":"narrator","content":"x","tool_calls":[{"a":2,"b":1}],"tool_call_id":"id-1"})" },
            // A tool call is a free value: of a key given twice inside it the last counts.
            { R"({"role":"assistant","content":"","tool_calls":[{"id":1,"id":2}]})",
                R"({"role":"assistant","content":"","tool_calls":[{"id":2}]})" },
        };
        for (const auto& c : cases) {
            auto message = read_both(c.text);
            ASSERT_TRUE(message) << c.text << ": " << message.error();
            EXPECT_EQ(write_chat_message_text(*message, JsonLayout::Compact), c.written) << c.text;
        }
    }

    TEST(ChatMessage, RefusesWhatIsNotAMessage)
    {
        // An object may leave out the two optional fields, but an array may not: 2 elements are
        // refused although the missing ones could be null, and 5 are too many.
        const std::pair<const char*, const char*> cases[] = {
            { R"({"role":"user"})", "missing field `content`" },
            { R"({"content":"Hi"})", "missing field `role`" },
            { R"({"role":"user","content":null})", "invalid type: null, expected a string" },
            { R"({"role":"user","content":5})", "invalid type: integer `5`, expected a string" },
            { R"({"role":false,"content":""})", "invalid type: boolean `false`, expected a string" },
            { R"({"role":"user","content":"","tool_calls":{}})", "invalid type: map, expected a sequence" },
            { R"({"role":"user","content":"","tool_calls":"x"})", "invalid type: string \"x\", expected a sequence" },
            { R"({"role":"tool","content":"","tool_call_id":7})", "invalid type: integer `7`, expected a string" },
            { R"(["user","Hi"])", "invalid length 2, expected struct ChatMessage with 4 elements" },
            { R"(["user","Hi",null,null,null])", "invalid length 5, expected fewer elements in array" },
            { R"("Hi")", "invalid type: string \"Hi\", expected struct ChatMessage" },
            { R"(null)", "invalid type: null, expected struct ChatMessage" },
        };
        for (const auto& [text, error] : cases) {
            auto message = read_both(text);
            ASSERT_FALSE(message) << text;
            EXPECT_EQ(message.error(), error) << text;
        }

        // Only text can hold a key twice; equal values do not help.
        auto twice = read_chat_message_text(R"({"role":"user","role":"user","content":""})");
        ASSERT_FALSE(twice);
        EXPECT_EQ(twice.error(), "duplicate field `role`");
    }

    TEST(ChatMessage, ListsFailAsAWhole)
    {
        const std::string good = R"({"role":"user","content":"a"})";
        auto list = read_chat_messages_text("[" + good + "," + good + "]");
        ASSERT_TRUE(list);
        EXPECT_EQ(list->size(), 2u);
        EXPECT_TRUE(read_chat_messages_text("[]").value().empty());

        // The middle element lacks its content, so the two good ones around it are lost as well:
        // the result is an error, not a shortened list. The text names the field but not the
        // position.
        auto bad = read_chat_messages_text("[" + good + R"(,{"role":"user"},)" + good + "]");
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error(), "missing field `content`");

        // The object would be a valid message by itself; a single message is not taken as a list
        // of one.
        auto not_a_list = read_chat_messages(nlohmann::json::parse(good));
        ASSERT_FALSE(not_a_list);
        EXPECT_EQ(not_a_list.error(), "invalid type: map, expected a sequence");
    }

    TEST(ChatMessage, ThreeWrittenForms)
    {
        ChatMessage message;
        message.role = "assistant";
        message.content = "Looking \"it\" up\n";
        // nlohmann::json keeps object keys sorted, which is why arguments stands before name in
        // the expected texts although the input has them the other way round.
        message.tool_calls = std::vector<nlohmann::json> { nlohmann::json::parse(
            R"({"function":{"name":"web_search","arguments":{"query":"東京"}}})") };
        message.tool_call_id = "call-1";

        // The plain value sorts the outer keys too, so content comes first. The record writer
        // below keeps the field order and starts with role.
        EXPECT_EQ(write_json_compact(chat_message_to_json(message)),
            R"({"content":"Looking \"it\" up\n","role":"assistant","tool_call_id":"call-1",)"
            R"("tool_calls":[{"function":{"arguments":{"query":"東京"},"name":"web_search"}}]})");
        EXPECT_EQ(write_chat_message_text(message, JsonLayout::Compact),
            R"({"role":"assistant","content":"Looking \"it\" up\n","tool_calls":[{"function":{"arguments":)"
            R"({"query":"東京"},"name":"web_search"}}],"tool_call_id":"call-1"})");

        // Nested one level down, as inside a stored conversation's list.
        JsonWriter writer(JsonLayout::Indented, 2);
        write_chat_message(writer, message);
        // The writer starts at depth 2 with two spaces a level: fields sit at six spaces and the
        // closing brace at four. The opening brace has no indent, because it follows whatever the
        // caller has already written on that line.
        EXPECT_EQ(writer.text(),
            "{\n"
            "      \"role\": \"assistant\",\n"
            "      \"content\": \"Looking \\\"it\\\" up\\n\",\n"
            "      \"tool_calls\": [\n"
            "        {\n"
            "          \"function\": {\n"
            "            \"arguments\": {\n"
            "              \"query\": \"東京\"\n"
            "            },\n"
            "            \"name\": \"web_search\"\n"
            "          }\n"
            "        }\n"
            "      ],\n"
            "      \"tool_call_id\": \"call-1\"\n"
            "    }");

        // Every form reads back as the same message.
        EXPECT_EQ(read_chat_message(chat_message_to_json(message)).value(), message);
        // The nested form is a complete JSON value despite its deeper indent, so it can be read
        // without the list around it.
        EXPECT_EQ(read_chat_message_text(writer.text()).value(), message);
    }

} // namespace
} // namespace kestrune
