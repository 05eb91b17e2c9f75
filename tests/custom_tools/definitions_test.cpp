/*
 * Pins down how tool definitions are read, listed and written. Most tests put files into the
 * folder and compare the list with expected JSON; others call the text parser or the reader for
 * JSON values directly to check the exact error, or save a definition and compare the file's text.
 * Reading is strict about types, missing fields and duplicates but skips unknown keys, and a file
 * that breaks the rules drops out of the list without hiding the others. The last tests cover a
 * data folder that is unknown and a tools folder that is really a file.
 */
#include "custom_tools_fixture.hpp"

#include "core/json.hpp"

namespace kestrune {
namespace {

    using Definitions = CustomToolsTest;

    // What the list shows for a file holding only the required fields.
    const char* const MINIMAL_ELEMENT = R"({"description":"d","input_schema":{},"mcp_config":null,)"
                                        R"("mcp_tools_cache":null,"name":"t","runtime":null,"script":null,)"
                                        R"("tool_type":"script"})";

    // A file may leave out the four optional fields or give the whole definition as an array, but
    // the list shows all eight fields under their names, with null for what was left out.
    TEST_F(Definitions, AcceptedFilesAndHowTheListShowsThem)
    {
        const struct {
            const char* label;
            std::string file;
            // Compared as parsed JSON, so the key order in this text does not matter. Positions in
            // the array form run name, description, tool_type, input_schema, runtime, script,
            // mcp_config, mcp_tools_cache.
            std::string element;
        } cases[] = {
            { "required fields only", R"({"name":"t","description":"d","tool_type":"script","input_schema":{}})",
                MINIMAL_ELEMENT },
            { "optional fields null",
                R"({"name":"t","description":"d","tool_type":"script","input_schema":{},"runtime":null,)"
                R"("script":null,"mcp_config":null,"mcp_tools_cache":null})",
                MINIMAL_ELEMENT },
            { "unknown keys skipped whatever they hold",
                R"({"extra":{"deep":[1,{"x":null}]},"name":"t","description":"d","tool_type":"script",)"
                R"("input_schema":{},"Name":"ignored too"})",
                MINIMAL_ELEMENT },
            { "white space around the value",
                " \r\n\t{\"name\":\"t\",\"description\":\"d\",\"tool_type\":\"script\","
                "\"input_schema\":{}}\n\n ",
                MINIMAL_ELEMENT },
            { "array of the eight values", R"(["t","d","script",{},null,null,null,null])", MINIMAL_ELEMENT },
            { "input_schema null is a value", R"({"name":"t","description":"d","tool_type":"x","input_schema":null})",
                R"({"description":"d","input_schema":null,"mcp_config":null,"mcp_tools_cache":null,"name":"t",)"
                R"("runtime":null,"script":null,"tool_type":"x"})" },
            { "every field, keys of free values sorted",
                R"({"name":"天気","description":"日本語の説明","tool_type":"script",)"
                R"("input_schema":{"type":"object","properties":{"b":{},"a":{}}},"runtime":"python",)"
                R"("script":"w.py","mcp_config":null,"mcp_tools_cache":{"z":1,"y":[2.5,"s"]}})",
                R"({"description":"日本語の説明","input_schema":{"properties":{"a":{},"b":{}},"type":"object"},)"
                R"("mcp_config":null,"mcp_tools_cache":{"y":[2.5,"s"],"z":1},"name":"天気","runtime":"python",)"
                R"("script":"w.py","tool_type":"script"})" },
            { "server with plain environment values",
                R"({"name":"srv","description":"","tool_type":"mcp","input_schema":{},"mcp_config":)"
                R"({"command":"npx","args":["-y","pkg"],"env":{"TOKEN":"abc","A":""}},"mcp_tools_cache":[{"name":"x"}]})",
                R"({"description":"","input_schema":{},"mcp_config":{"args":["-y","pkg"],"command":"npx",)"
                R"("env":{"A":"","TOKEN":"abc"}},"mcp_tools_cache":[{"name":"x"}],"name":"srv","runtime":null,)"
                R"("script":null,"tool_type":"mcp"})" },
            { "server configuration as an array, unknown key in it",
                R"({"name":"srv","description":"","tool_type":"mcp","input_schema":{},)"
                R"("mcp_config":["cmd",[],{}]})",
                R"({"description":"","input_schema":{},"mcp_config":{"args":[],"command":"cmd","env":{}},)"
                R"("mcp_tools_cache":null,"name":"srv","runtime":null,"script":null,"tool_type":"mcp"})" },
        };
        for (const auto& c : cases) {
            // Starts each case without the folder, which put creates again, so the list can only
            // show this case's file.
            std::filesystem::remove_all(folder());
            put("one.json", c.file);
            // Exactly one element is expected: a refused file would give an empty array, not an
            // error.
            EXPECT_EQ(listed(), nlohmann::json::array({ nlohmann::json::parse(c.element) })) << c.label;
        }
    }

    TEST_F(Definitions, RefusedFilesAreNotListedAndSayWhy)
    {
        // The required fields except name, so a case can leave the name out, repeat it or give it
        // a wrong type.
        const std::string head = R"("description":"d","tool_type":"script","input_schema":{})";
        // Left open on purpose: each case adds its mcp_config and the closing brace.
        const std::string server = R"({"name":"s","description":"d","tool_type":"mcp","input_schema":{},)";
        const struct {
            std::string file;
            // Columns count from 1. The object with name "t" is 12 + 56 + 1 = 69 characters long,
            // so a "{}" right after it is reported at column 70, and an "x" after one space at
            // column 71. A byte order mark is not skipped and fails at column 1.
            std::string error;
        } cases[] = {
            { R"({"name":"a","name":"b",)" + head + "}", "duplicate field `name`" },
            { R"({"name":"t",)" + head + R"(,"runtime":null,"runtime":"node"})", "duplicate field `runtime`" },
            { R"({"name":"t","description":"d","tool_type":"script"})", "missing field `input_schema`" },
            { R"({"description":"d","tool_type":"script","input_schema":{}})", "missing field `name`" },
            { R"({"name":null,)" + head + "}", "invalid type: null, expected a string" },
            { R"({"name":5,)" + head + "}", "invalid type: integer `5`, expected a string" },
            { R"({"name":"t",)" + head + R"(,"runtime":1})", "invalid type: integer `1`, expected a string" },
            { "\xEF\xBB\xBF{\"name\":\"t\"," + head + "}", "expected value at line 1 column 1" },
            { R"({"name":"t",)" + head + "} x", "trailing characters at line 1 column 71" },
            { R"({"name":"t",)" + head + "}{}", "trailing characters at line 1 column 70" },
            { R"(["t","d","script",{},null,null,null])",
                "invalid length 7, expected struct CustomToolDefinition with 8 elements" },
            { R"(["t","d","script",{},null,null,null,null,null])",
                "invalid length 9, expected fewer elements in array" },
            { R"("t")", "invalid type: string \"t\", expected struct CustomToolDefinition" },
            { server + R"("mcp_config":{"command":"c","args":[],"env":{"N":5}}})",
                "invalid type: integer `5`, expected a string" },
            { server + R"("mcp_config":{"command":"c","env":{}}})", "missing field `args`" },
            { server + R"("mcp_config":{"command":"c","args":"-y","env":{}}})",
                "invalid type: string \"-y\", expected a sequence" },
            { server + R"("mcp_config":{"command":"c","command":"d","args":[],"env":{}}})",
                "duplicate field `command`" },
            { server + R"("mcp_config":["c",[]]})",
                "invalid length 2, expected struct McpServerConfig with 3 elements" },
            { server + R"("mcp_config":"npx"})", "invalid type: string \"npx\", expected struct McpServerConfig" },
        };
        // The one valid file among the refused ones. It must still be listed at the end, which
        // shows that a bad neighbour does not stop the listing.
        put("good.json", R"({"name":"t",)" + head + "}");
        int i = 0;
        for (const auto& c : cases) {
            // Takes the raw text, because some of these faults exist only there: a parsed nlohmann
            // object has one value per key and nothing after its end.
            auto parsed = parse_custom_tool_definition(app.handle(), c.file);
            ASSERT_FALSE(parsed) << c.file;
            EXPECT_EQ(parsed.error(), c.error) << c.file;
            // A fresh number for each case, bad0.json onwards, keeps all the refused files side by
            // side until the list is read.
            put("bad" + std::to_string(i++) + ".json", c.file);
        }
        // The byte 0xFF never occurs in UTF-8. This file is checked through the list only, where
        // it is left out like the others.
        put("not-utf8.json", "{\"name\":\"\xFF\"," + head + "}");
        EXPECT_EQ(listed(), nlohmann::json::array({ nlohmann::json::parse(MINIMAL_ELEMENT) }));
    }

    // Here the definition arrives as a JSON value that is already parsed, not as text. Types,
    // missing fields and array lengths give the same messages as for a file; duplicate keys and
    // trailing characters have no case, since a parsed value cannot hold them.
    TEST_F(Definitions, CommandArgumentReadsByTheSameRules)
    {
        const struct {
            std::string value;
            // Empty when the value must be accepted.
            std::optional<std::string> error;
        } cases[] = {
            { R"({"name":"t","description":"d","tool_type":"script","input_schema":null,"script":null})", {} },
            { R"(["t","d","script",{},"node","a.js",["c",["x"],{"K":"v"}],[]])", {} },
            { R"({"name":"t","description":"d","tool_type":"script"})", "missing field `input_schema`" },
            { R"({"name":7,"description":"d","tool_type":"script","input_schema":{}})",
                "invalid type: integer `7`, expected a string" },
            { R"(["t","d"])", "invalid length 2, expected struct CustomToolDefinition with 8 elements" },
            { "true", "invalid type: boolean `true`, expected struct CustomToolDefinition" },
        };
        for (const auto& c : cases) {
            const auto value = nlohmann::json::parse(c.value);
            auto definition = read_custom_tool_definition(JsonView(value));
            if (c.error) {
                ASSERT_FALSE(definition) << c.value;
                EXPECT_EQ(definition.error(), *c.error);
            } else {
                ASSERT_TRUE(definition) << c.value << ": " << definition.error();
            }
        }
        // All eight positions are filled, and the seventh is itself an array of command, args and
        // env, so a mix-up in the order of positions would show in the checks below.
        const auto full = nlohmann::json::parse(R"(["t","d","script",{},"node","a.js",["c",["x"],{"K":"v"}],[]])");
        auto definition = read_custom_tool_definition(JsonView(full));
        ASSERT_TRUE(definition);
        EXPECT_EQ(definition->runtime, "node");
        EXPECT_EQ(definition->mcp_config->args, std::vector<std::string> { "x" });
        EXPECT_EQ(definition->mcp_config->env.at("K"), "v");
        // An empty array is a list without entries and must not turn into the null that means no
        // list.
        EXPECT_EQ(definition->mcp_tools_cache, nlohmann::json::array());
    }

    // Compares the whole text of the file, because the layout itself is fixed: two spaces per
    // level, the fields in their own order instead of alphabetical, unset fields written as null,
    // and no newline at the end. Inside input_schema the keys are sorted, so "alpha" comes before
    // "zeta" although the input has them the other way round.
    TEST_F(Definitions, WrittenFileLayout)
    {
        auto definition = definition_from(R"({"name":"report","description":"Line \"one\"\n\ttab 日本",)"
                                          R"("tool_type":"script","input_schema":{"type":"object",)"
                                          R"("required":[],"properties":{"zeta":{"type":"string"},"alpha":{}}},)"
                                          R"("runtime":null,"script":"report.js","mcp_tools_cache":[]})");
        // Without content, report.js is not written; the definition only names it.
        ASSERT_TRUE(save_custom_tool(app.handle(), definition, std::nullopt));
        // Quotes, newline and tab are escaped, while the Japanese text is written as it is. Empty
        // objects and arrays stay on one line.
        EXPECT_EQ(stored("report.json"),
            "{\n"
            "  \"name\": \"report\",\n"
            "  \"description\": \"Line \\\"one\\\"\\n\\ttab 日本\",\n"
            "  \"tool_type\": \"script\",\n"
            "  \"input_schema\": {\n"
            "    \"properties\": {\n"
            "      \"alpha\": {},\n"
            "      \"zeta\": {\n"
            "        \"type\": \"string\"\n"
            "      }\n"
            "    },\n"
            "    \"required\": [],\n"
            "    \"type\": \"object\"\n"
            "  },\n"
            "  \"runtime\": null,\n"
            "  \"script\": \"report.js\",\n"
            "  \"mcp_config\": null,\n"
            "  \"mcp_tools_cache\": []\n"
            "}");
    }

    TEST_F(Definitions, WrittenServerConfigurationLayout)
    {
        // Saving an mcp definition runs its command. /bin/false ends at once without a reply, so
        // the cache stays null and the expected text is the same each time. The argument "a b"
        // must remain one string.
        auto definition = definition_from(R"({"name":"srv","description":"","tool_type":"mcp","input_schema":{},)"
                                          R"("mcp_config":{"command":"/bin/false","args":["a b"],"env":{}}})");
        ASSERT_TRUE(save_custom_tool(app.handle(), definition, std::nullopt));
        EXPECT_EQ(stored("srv.json"),
            "{\n"
            "  \"name\": \"srv\",\n"
            "  \"description\": \"\",\n"
            "  \"tool_type\": \"mcp\",\n"
            "  \"input_schema\": {},\n"
            "  \"runtime\": null,\n"
            "  \"script\": null,\n"
            "  \"mcp_config\": {\n"
            "    \"command\": \"/bin/false\",\n"
            "    \"args\": [\n"
            "      \"a b\"\n"
            "    ],\n"
            "    \"env\": {}\n"
            "  },\n"
            "  \"mcp_tools_cache\": null\n"
            "}");
    }

    // Guards the round trip from list to save to list. The environment value is compared as the
    // list shows it, not as the file holds it.
    TEST_F(Definitions, SavedFileReadsBackToTheSameElement)
    {
        // What the page sends back is a listed element; it must survive a save unchanged.
        const std::string element
            = R"({"description":"d","input_schema":{"a":[1,2.5,-3,"x",true,null]},"mcp_config":)"
              R"({"args":["--flag"],"command":"/no/such/server","env":{"K":"v"}},"mcp_tools_cache":)"
              R"([{"name":"one"}],"name":"srv","runtime":"python","script":"s.py","tool_type":"mcp"})";
        // The command does not exist, so the refresh during the save fails and the tool list that
        // came with the element is kept.
        ASSERT_TRUE(save_custom_tool(app.handle(), definition_from(element), std::nullopt));
        EXPECT_EQ(listed(), nlohmann::json::array({ nlohmann::json::parse(element) }));
    }

    TEST_F(Definitions, FolderIsCreatedAtTheFirstListWithItsParents)
    {
        // The data folder itself must be missing too, otherwise the test would not show that the
        // parents are created.
        ASSERT_FALSE(std::filesystem::exists(app.data_dir()));
        // Listing is what creates the folders; a missing folder counts as an empty list, not as an
        // error.
        EXPECT_EQ(listed(), nlohmann::json::array());
        EXPECT_TRUE(std::filesystem::is_directory(folder()));
    }

    TEST_F(Definitions, WhichFilesAreDefinitionFiles)
    {
        // The name inside each file tells where a listed element came from, as the list does not
        // show file names.
        const auto body = [](const std::string& name) {
            return R"({"name":")" + name + R"(","description":"d","tool_type":"script","input_schema":{}})";
        };
        put("lower.json", body("lower"));
        // The extension is matched with its case, so .JSON and .Json are not definitions.
        put("UPPER.JSON", body("UPPER"));
        put("mixed.Json", body("mixed"));
        // Nothing stands before ".json" here, so it does not count, while "..json" has a "."
        // before it and does.
        put(".json", body("dot only"));
        put("..json", body("two dots"));
        put("notes.json.txt", body("txt"));
        put("script.js", body("js"));
        put("other-file-name.json", body("inside name"));
        // A folder with a fitting name must be passed over without spoiling the rest of the list.
        std::filesystem::create_directories(folder() / "folder.json");
        std::vector<std::string> names;
        for (const auto& element : listed())
            names.push_back(element["name"]);
        std::sort(names.begin(), names.end());
        // The list shows the name inside the file, "inside name", and not other-file-name; the two
        // need not agree.
        EXPECT_EQ(names, (std::vector<std::string> { "inside name", "lower", "two dots" }));

        // The same rule asked directly: the name must end in exactly ".json" with at least one
        // character before it, and that character may be a dot, as in ".hidden.json".
        const struct {
            const char* name;
            bool definition;
        } cases[] = { { "a.json", true }, { ".json", false }, { "..json", true }, { "a.JSON", false },
            { "json", false }, { "a.json.bak", false }, { "a.b.json", true }, { ".hidden.json", true } };
        for (const auto& c : cases)
            EXPECT_EQ(is_definition_file_name(c.name), c.definition) << c.name;
    }

    // Names are not unique in the list: each file gives its own element, and nothing is merged or
    // dropped. The descriptions tell the two apart and are sorted because the folder's order is
    // not fixed.
    TEST_F(Definitions, TwoFilesWithOneNameAreBothListed)
    {
        put("a.json", R"({"name":"same","description":"first","tool_type":"script","input_schema":{}})");
        put("b.json", R"({"name":"same","description":"second","tool_type":"script","input_schema":{}})");
        std::vector<std::string> descriptions;
        for (const auto& element : listed())
            descriptions.push_back(element["description"]);
        std::sort(descriptions.begin(), descriptions.end());
        EXPECT_EQ(descriptions, (std::vector<std::string> { "first", "second" }));
    }

    TEST_F(Definitions, DataFolderUnknown)
    {
        // A second application without a data folder; the one from the fixture has a folder and
        // would not fail.
        TestApp lost(TestApp::Options { .data_dir = false });
        // Listing hides the problem and gives an empty array, while asking for the folder or
        // saving reports it with the same message.
        EXPECT_EQ(load_custom_tools(lost.handle()), nlohmann::json::array());
        auto folder = custom_tools_dir(lost.handle());
        ASSERT_FALSE(folder);
        EXPECT_EQ(folder.error(), "Failed to get data dir: unknown path");
        auto saved = save_custom_tool(lost.handle(),
            definition_from(R"({"name":"t","description":"d","tool_type":"script","input_schema":{}})"), {});
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), "Failed to get data dir: unknown path");
    }

    TEST_F(Definitions, FolderThatIsAFile)
    {
        std::filesystem::create_directories(app.data_dir());
        // The stream is a temporary, so the file is closed and its text written before the next
        // statement runs.
        std::ofstream(app.data_dir() / "custom_tools") << "not a folder";
        EXPECT_EQ(listed(), nlohmann::json::array());
        // The path goes through a plain file, so the system answers ENOTDIR, 20 on Linux, instead
        // of saying that a.js does not exist.
        auto script = get_custom_tool_script(app.handle(), "a.js");
        ASSERT_FALSE(script);
        EXPECT_EQ(script.error(), "Not a directory (os error 20)");
    }

} // namespace
} // namespace kestrune
