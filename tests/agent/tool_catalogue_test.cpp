/*
 * Checks how the list of tools given to the model is put together: built-in tools first in a fixed
 * order, then what the stored custom tools add. The first two tests build the whole list from a
 * fresh test app, so they also go through saving and reading custom tools. The last two pass JSON
 * straight to the wrapping and appending steps, where odd shapes such as a null schema or a
 * missing cache can be tried without storing anything.
 */
#include "agent/tool_catalogue.hpp"

#include "custom_tools/custom_tools.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kestrune {
namespace {

    using nlohmann::json;

    std::vector<std::string> names_of(const json& tools)
    {
        std::vector<std::string> names;
        for (const json& tool : tools)
            names.push_back(tool["function"].value("name", "<none>"));
        return names;
    }

    TEST(ToolCatalogue, BuiltInToolsInTheirFixedOrder)
    {
        TestApp app;
        const json tools = build_tool_list(app.handle());
        // Comparing the whole vector makes an added, missing or moved tool fail here. The checks
        // by index further down rest on this order: "calculate" is at 8 and "query_knowledge_base"
        // at 18, the last of 19.
        EXPECT_EQ(names_of(tools),
            (std::vector<std::string> { "list_directory", "read_file", "web_search", "fetch_web_page", "get_date_time",
                "get_system_info", "read_clipboard", "write_clipboard", "calculate", "capture_screen", "open_path",
                "show_message", "ask_confirmation", "zip_folder", "http_request", "get_weather",
                "convert_markdown_to_html", "save_as_docx", "query_knowledge_base" }));

        for (const json& tool : tools) {
            const std::string name = tool["function"]["name"];
            // Together with the two names read below, the size check proves that a tool has no
            // other top-level keys.
            EXPECT_EQ(tool.size(), 2U) << name;
            EXPECT_EQ(tool["type"], "function") << name;
            // Built-in definitions keep exactly name, description and the schema, now under "parameters".
            EXPECT_EQ(tool["function"].size(), 3U) << name;
            EXPECT_TRUE(tool["function"]["description"].is_string()) << name;
            EXPECT_EQ(tool["function"]["parameters"]["type"], "object") << name;
        }

        // As sent to the model: "function" before "type", and inside it description, name, parameters.
        EXPECT_EQ(tools[8].dump(),
            R"js({"function":{"description":"Evaluate a mathematical expression (e.g., '2 + 2', 'sqrt(16) * sin(pi/2)')",)js"
            R"js("name":"calculate","parameters":{"properties":{"expression":{"type":"string"}},)js"
            R"js("required":["expression"],"type":"object"}},"type":"function"})js");

        // size() counts bytes of the UTF-8 text, not characters, so a change to the wording of
        // this description needs a new number here.
        EXPECT_EQ(tools[18]["function"]["description"].get<std::string>().size(), 302U);
    }

    // One script tool gives one entry, while a server gives one entry per cached tool and none for
    // itself. Storing "word_count" and "notes" therefore adds 1 + 2 = 3 entries, and the name
    // "notes" does not appear among them.
    TEST(ToolCatalogue, StoredCustomToolsComeLast)
    {
        TestApp app;
        // The last two fields are the server's launch settings and its tool cache, which a script
        // tool leaves empty. The server below does the reverse and leaves runtime and script
        // empty.
        CustomToolDefinition script { "word_count", "Counts words", "script", json::parse(R"js({"type": "object"})js"),
            "node", "count.js", std::nullopt, std::nullopt };
        ASSERT_TRUE(save_custom_tool(app.handle(), script, "console.log('{}')"));
        CustomToolDefinition server { "notes", "A tool server", "mcp", json::object(), std::nullopt, std::nullopt,
            McpServerConfig { "true", {}, {} }, json::parse(R"js([{"name": "remember"}, {"name": "recall"}])js") };
        ASSERT_TRUE(save_custom_tool(app.handle(), server, std::nullopt));

        const json tools = build_tool_list(app.handle());
        // This has to stop the test on failure, because the code below reads fixed positions, and
        // indexing a const JSON array past its end is undefined behaviour.
        ASSERT_EQ(tools.size(), 19U + 3U);
        EXPECT_EQ(tools[18]["function"]["name"], "query_knowledge_base");
        std::vector<std::string> custom;
        for (std::size_t i = 19; i < tools.size(); ++i)
            custom.push_back(tools[i]["function"]["name"]);
        std::ranges::sort(custom); // in the order the folder lists its files
        EXPECT_EQ(custom, (std::vector<std::string> { "recall", "remember", "word_count" }));
        // Searched by name because the custom part has no fixed order. The name comparison above
        // has already proved that "word_count" is present, so the checks inside do run.
        for (std::size_t i = 19; i < tools.size(); ++i) {
            if (tools[i]["function"]["name"] == "word_count") {
                EXPECT_EQ(tools[i]["function"]["parameters"], json::parse(R"js({"type": "object"})js"));
                EXPECT_EQ(tools[i]["function"]["script"], "count.js");
            }
        }
    }

    // Only the exact key "input_schema" is renamed to "parameters", and its presence counts rather
    // than its value, so a null moves too. When both keys exist, the moved value replaces the old
    // one: parameters 1 with input_schema 2 ends as parameters 2.
    TEST(ToolCatalogue, SchemaStepAndWrapping)
    {
        const struct {
            const char* what;
            const char* definition;
            const char* function;
        } cases[] = {
            { "schema moved", R"js({"name": "a", "input_schema": {"type": "object"}})js",
                R"js({"name": "a", "parameters": {"type": "object"}})js" },
            { "input_schema wins over parameters", R"js({"name": "a", "parameters": 1, "input_schema": 2})js",
                R"js({"name": "a", "parameters": 2})js" },
            { "parameters alone stays", R"js({"name": "a", "parameters": 1})js",
                R"js({"name": "a", "parameters": 1})js" },
            { "camel-case schema key stays", R"js({"name": "a", "inputSchema": {"type": "object"}})js",
                R"js({"name": "a", "inputSchema": {"type": "object"}})js" },
            { "null schema still moves", R"js({"input_schema": null})js", R"js({"parameters": null})js" },
            { "not an object", R"js("text")js", R"js("text")js" },
        };
        // JSON objects compare by content, so the order in which the keys are written in the table
        // does not matter.
        for (const auto& c : cases)
            EXPECT_EQ(to_model_tool(json::parse(c.definition)),
                (json { { "type", "function" }, { "function", json::parse(c.function) } }))
                << c.what;
    }

    TEST(ToolCatalogue, CustomDefinitionsAndToolServers)
    {
        // Expected yield: one entry for the script tool, three from the cache of "server", and one
        // for "upper". The servers whose cache is empty, null, an object or absent add nothing,
        // which makes five.
        const json custom = json::parse(R"js([
            {"name": "script_tool", "description": "d", "tool_type": "script", "input_schema": {"type": "object"},
             "runtime": "node", "script": "s.js", "mcp_config": null, "mcp_tools_cache": null},
            {"name": "server", "description": "d", "tool_type": "mcp", "input_schema": {},
             "runtime": null, "script": null, "mcp_config": {"command": "x", "args": [], "env": {}},
             "mcp_tools_cache": [
                {"name": "one", "inputSchema": {"type": "object"}},
                {"name": "two", "input_schema": {"type": "object"}, "extra": true},
                {"description": "nameless"}]},
            {"name": "empty_server", "tool_type": "mcp", "mcp_tools_cache": []},
            {"name": "null_server", "tool_type": "mcp", "mcp_tools_cache": null},
            {"name": "object_server", "tool_type": "mcp", "mcp_tools_cache": {"name": "x"}},
            {"name": "no_cache_server", "tool_type": "mcp"},
            {"name": "upper", "tool_type": "MCP", "mcp_tools_cache": [{"name": "hidden"}]}
        ])js");
        // Must start as an array, since both calls append to the same list and the indexes below
        // count across them.
        json tools = json::array();
        append_model_tools(tools, custom);
        append_model_tools(tools, json::object()); // a group that is not an array adds nothing

        ASSERT_EQ(tools.size(), 5U);
        // A script tool keeps every stored key; only the schema moves.
        EXPECT_EQ(tools[0]["function"], json::parse(R"js({"name": "script_tool", "description": "d",
            "tool_type": "script", "parameters": {"type": "object"}, "runtime": "node", "script": "s.js",
            "mcp_config": null, "mcp_tools_cache": null})js"));
        // A server contributes the tools of its cache, as the server gave them.
        EXPECT_EQ(tools[1]["function"], json::parse(R"js({"name": "one", "inputSchema": {"type": "object"}})js"));
        // The schema step also applies to cached tools: "two" has "input_schema" and gets
        // "parameters", while "one" above keeps its camel-case key.
        EXPECT_EQ(tools[2]["function"],
            json::parse(R"js({"name": "two", "parameters": {"type": "object"}, "extra": true})js"));
        EXPECT_EQ(tools[3]["function"], json::parse(R"js({"description": "nameless"})js"));
        // Only the exact word "mcp" marks a server.
        EXPECT_EQ(tools[4]["function"]["name"], "upper");
        // An entry not taken for a server is handled like a script tool, so its cache stays inside
        // as plain data and "hidden" does not become a tool.
        EXPECT_EQ(tools[4]["function"]["mcp_tools_cache"], json::parse(R"js([{"name": "hidden"}])js"));
    }

} // namespace
} // namespace kestrune
