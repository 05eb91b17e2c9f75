/*
 * Runs the save, read, delete and list calls for custom tools against a temporary folder and
 * checks what they leave there. A test turns JSON text into a definition, hands it to
 * save_custom_tool with optional script content, then looks at the folder, at a file's text or at
 * the list. Saving an mcp definition that has a configuration also runs its command, so short
 * shell commands play the server and either print a reply or leave a marker file. The fixture is
 * built anew for each test, so no test relies on files of another.
 */
#include "custom_tools_fixture.hpp"

#include <algorithm>

namespace kestrune {
namespace {

    using Commands = CustomToolsTest;

    std::vector<std::string> files_in(const std::filesystem::path& folder)
    {
        std::vector<std::string> names;
        // Given an error code, the iterator for a missing folder is simply empty instead of
        // throwing, so the result is an empty list.
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
            names.push_back(entry.path().filename().string());
        // Directory order is unspecified, so expected lists are written in byte order: "hello.js"
        // comes before "hello.json" because it is a prefix of it.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Pastes both values into the JSON text without escaping, so neither may hold a quote or a
    // backslash. No script becomes a JSON null, which differs from an empty script name: that one
    // is refused as a file name.
    std::string script_tool(const std::string& name, const std::optional<std::string>& script)
    {
        return R"({"name":")" + name + R"(","description":"d","tool_type":"script","input_schema":{},"script":)"
            + (script ? "\"" + *script + "\"" : std::string("null")) + "}";
    }

    TEST_F(Commands, ScriptToolIsSavedWithItsScriptAndReadBackExactly)
    {
        // CRLF, bare newlines, quotes, non-ASCII text and two newlines at the end: any newline
        // conversion, trimming or escaping on the way to the file and back would break the
        // equality below.
        const std::string script = "console.log(JSON.stringify({ok: true}))\r\n// 日本語 \"quoted\"\n\n";
        ASSERT_TRUE(save_custom_tool(app.handle(), definition_from(script_tool("hello", "hello.js")), script));
        EXPECT_EQ(files_in(folder()), (std::vector<std::string> { "hello.js", "hello.json" }));
        EXPECT_EQ(get_custom_tool_script(app.handle(), "hello.js"), script);
        ASSERT_EQ(listed().size(), 1u);
        EXPECT_EQ(listed()[0]["script"], "hello.js");
    }

    TEST_F(Commands, ScriptFileIsWrittenOnlyWithBothScriptAndContent)
    {
        put("kept.js", "old text");
        // The definition names a script but no content comes with it, so the file already there
        // must keep its text.
        ASSERT_TRUE(save_custom_tool(app.handle(), definition_from(script_tool("kept", "kept.js")), std::nullopt));
        EXPECT_EQ(stored("kept.js"), "old text");

        // The reverse: content without a script name has nowhere to go and is dropped, while the
        // definition is still saved.
        ASSERT_TRUE(save_custom_tool(app.handle(), definition_from(script_tool("bare", std::nullopt)), "dropped"));
        EXPECT_EQ(files_in(folder()), (std::vector<std::string> { "bare.json", "kept.js", "kept.json" }));

        // An empty string is content, unlike nullopt, so this save empties the file.
        ASSERT_TRUE(save_custom_tool(app.handle(), definition_from(script_tool("kept", "kept.js")), ""));
        EXPECT_EQ(stored("kept.js"), "");
    }

    TEST_F(Commands, SavingUnderANewNameKeepsTheOldDefinition)
    {
        ASSERT_TRUE(save_custom_tool(app.handle(), definition_from(script_tool("first", "tool.js")), "x"));
        nlohmann::json element = listed()[0];
        // Changing the name also changes the file that is written, second.json instead of
        // first.json, so nothing is overwritten. Both definitions now name the same tool.js.
        element["name"] = "second";
        ASSERT_TRUE(save_custom_tool(app.handle(), definition_from(element.dump()), std::nullopt));
        std::vector<std::string> names;
        for (const auto& e : listed())
            names.push_back(e["name"]);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string> { "first", "second" }));
    }

    TEST_F(Commands, EmptyNameIsStoredAsDotJsonAndNeverListed)
    {
        // The file name is the tool's name plus ".json", here just ".json", which the list does
        // not count as a definition file. The save succeeds, yet the tool cannot be seen.
        ASSERT_TRUE(save_custom_tool(app.handle(), definition_from(script_tool("", std::nullopt)), std::nullopt));
        EXPECT_EQ(files_in(folder()), (std::vector<std::string> { ".json" }));
        EXPECT_EQ(listed(), nlohmann::json::array());
    }

    TEST_F(Commands, RefusedFileNamesTouchNothing)
    {
        // Every definition below is an mcp one with a working command, so a save that reached the
        // server before checking the names would create this file.
        const auto marker = app.root() / "server-started";
        // A server that would leave a mark if it were ever started.
        const std::string server = R"("tool_type":"mcp","mcp_config":{"command":"sh","args":["-c","touch ')"
            + marker.string() + R"('"],"env":{}})";
        const struct {
            std::string definition;
            std::string refused;
        } saves[] = {
            { R"({"name":"a/b","description":"","input_schema":{},)" + server + "}", "a/b.json" },
            { R"({"name":"a\\b","description":"","input_schema":{},)" + server + "}", "a\\\\b.json" },
            { R"({"name":"c:x","description":"","input_schema":{},)" + server + "}", "c:x.json" },
            { R"({"name":"../up","description":"","input_schema":{},)" + server + "}", "../up.json" },
            { R"({"name":"nul\u0000","description":"","input_schema":{},)" + server + "}", "nul\\u0000.json" },
            { R"({"name":"ok","description":"","input_schema":{},"script":"../x.js",)" + server + "}", "../x.js" },
            { R"({"name":"ok","description":"","input_schema":{},"script":"..",)" + server + "}", ".." },
            { R"({"name":"ok","description":"","input_schema":{},"script":".",)" + server + "}", "." },
            { R"({"name":"ok","description":"","input_schema":{},"script":"",)" + server + "}", "" },
            { R"({"name":"ok","description":"","input_schema":{},"script":"/etc/passwd",)" + server + "}",
                "/etc/passwd" },
        };
        for (const auto& c : saves) {
            auto saved = save_custom_tool(app.handle(), definition_from(c.definition), "content");
            ASSERT_FALSE(saved) << c.definition;
            EXPECT_TRUE(saved.error().starts_with("Refused file name \"" + c.refused + "\": ")) << saved.error();
        }
        // The fixture does not create the folder by itself and nothing here has called put or
        // listed, so its absence shows that the names are checked before the folder is made.
        EXPECT_FALSE(std::filesystem::exists(folder())) << "the folder was touched";
        EXPECT_FALSE(std::filesystem::exists(marker)) << "a server was started";

        // "." and ".." are left out here, because a tool name gets ".json" added and then is an
        // ordinary file name. The NUL needs the explicit length, as a plain literal would end
        // before it.
        for (const std::string& name : std::vector<std::string> { "a/b", "..\\x", "c:", std::string("n\0", 2) }) {
            auto deleted = delete_custom_tool(app.handle(), name);
            ASSERT_FALSE(deleted) << name;
            EXPECT_TRUE(deleted.error().starts_with("Refused file name ")) << deleted.error();
        }
        // Script names are used without any suffix, so "", "." and ".." are refused here as well.
        for (const std::string& name :
            std::vector<std::string> { "", ".", "..", "../config.json", "a/b", "a\\b", "c:x", std::string("n\0", 2) }) {
            auto read = get_custom_tool_script(app.handle(), name);
            ASSERT_FALSE(read) << name;
            EXPECT_TRUE(read.error().starts_with("Refused file name ")) << read.error();
        }
        EXPECT_FALSE(std::filesystem::exists(folder()));
    }

    TEST_F(Commands, NamesWithDotsThatStayInsideTheFolderAreFine)
    {
        // With ".json" added, "." becomes "..json" and ".." becomes "...json"; neither means a
        // parent folder any more.
        for (const std::string name : { ".", "..", "...", ".hidden" })
            ASSERT_TRUE(save_custom_tool(app.handle(), definition_from(script_tool(name, std::nullopt)), {})) << name;
        EXPECT_EQ(files_in(folder()), (std::vector<std::string> { "....json", "...json", "..json", ".hidden.json" }));
        // Looks one level up as well: the data folder must hold nothing but custom_tools.
        EXPECT_EQ(files_in(app.data_dir()), (std::vector<std::string> { "custom_tools" }));
    }

    // Builds a definition whose command is sh running the given script. The cache is JSON text,
    // parsed here, so "null" means no list and "[1]" an array. The name is fixed, so repeated
    // saves overwrite the same srv.json.
    std::string server_definition(
        const std::string& script, const std::string& tool_type = "mcp", const std::string& cache = "null")
    {
        nlohmann::json d = { { "name", "srv" }, { "description", "" }, { "tool_type", tool_type },
            { "input_schema", nlohmann::json::object() },
            { "mcp_config",
                { { "command", "sh" }, { "args", { "-c", script } }, { "env", nlohmann::json::object() } } },
            { "mcp_tools_cache", nlohmann::json::parse(cache) } };
        return d.dump();
    }

    TEST_F(Commands, SavingAServerRefreshesItsToolList)
    {
        // The list already in the definition; whether it survives the save shows how each outcome
        // of the server run is treated.
        const std::string came_with = R"([{"name":"old"}])";
        const struct {
            const char* label;
            // The cat reads until end of input, so those servers answer only after the caller has
            // closed their input. The first one also prints a line that is not JSON, which must be
            // skipped on the way to the reply.
            std::string server;
            std::string cache;
        } cases[] = {
            { "listed tools replace the old list",
                R"(cat >/dev/null; echo 'log line'; echo '{"id":1,"result":{"tools":[{"name":"new","inputSchema":{}}]}}')",
                R"([{"inputSchema":{},"name":"new"}])" },
            { "a reply without result empties the list", R"(cat >/dev/null; echo '{"id":1,"error":{"code":1}}')",
                "null" },
            { "no reply keeps the list it came with", "cat >/dev/null; echo nothing useful", came_with },
            { "a server that fails keeps the list", "exit 1", came_with },
        };
        for (const auto& c : cases) {
            ASSERT_TRUE(
                save_custom_tool(app.handle(), definition_from(server_definition(c.server, "mcp", came_with)), {}))
                << c.label;
            // Still one element after each round, since every case saves under the same name.
            ASSERT_EQ(listed().size(), 1u);
            EXPECT_EQ(listed()[0]["mcp_tools_cache"], nlohmann::json::parse(c.cache)) << c.label;
        }

        nlohmann::json no_command = nlohmann::json::parse(server_definition("", "mcp", came_with));
        // An empty command is no reason to refuse the save; the definition is stored with the list
        // it came with.
        no_command["mcp_config"]["command"] = "";
        ASSERT_TRUE(save_custom_tool(app.handle(), definition_from(no_command.dump()), {}));
        EXPECT_EQ(listed()[0]["mcp_tools_cache"], nlohmann::json::parse(came_with));
    }

    TEST_F(Commands, OnlyAnMcpDefinitionWithAConfigurationStartsAServer)
    {
        const auto marker = app.root() / "started";
        // If run, it would both create the marker and answer with an empty tool list, so a start
        // would show in the file and in the cache.
        const std::string server = "touch '" + marker.string() + "'; echo '{\"id\":1,\"result\":{\"tools\":[]}}'";
        // The type is compared with its case: "MCP" is not "mcp", even with a complete
        // configuration.
        ASSERT_TRUE(save_custom_tool(app.handle(), definition_from(server_definition(server, "MCP", "[1]")), {}));
        ASSERT_TRUE(save_custom_tool(app.handle(), definition_from(server_definition(server, "script", "[2]")), {}));
        EXPECT_FALSE(std::filesystem::exists(marker));
        EXPECT_EQ(listed()[0]["mcp_tools_cache"], nlohmann::json::parse("[2]"));

        // The right type but no mcp_config, so there is no command to run and the cache [3] is
        // stored as it came.
        ASSERT_TRUE(save_custom_tool(app.handle(),
            definition_from(
                R"({"name":"srv","description":"","tool_type":"mcp","input_schema":{},"mcp_tools_cache":[3]})"),
            {}));
        EXPECT_EQ(listed()[0]["mcp_tools_cache"], nlohmann::json::parse("[3]"));
        EXPECT_FALSE(std::filesystem::exists(marker));
    }

    TEST_F(Commands, DeleteRemovesTheDefinitionAndItsScript)
    {
        ASSERT_TRUE(save_custom_tool(app.handle(), definition_from(script_tool("tool", "tool.py")), "print(1)"));
        // A file the definition does not name, to show that only tool.json and its own script are
        // removed.
        put("other.py", "keep");
        ASSERT_TRUE(delete_custom_tool(app.handle(), "tool"));
        EXPECT_EQ(files_in(folder()), (std::vector<std::string> { "other.py" }));
    }

    TEST_F(Commands, DeleteCases)
    {
        // No file of that name: nothing to do.
        EXPECT_TRUE(delete_custom_tool(app.handle(), "nothing"));

        // Script already gone.
        put("lonely.json", script_tool("lonely", "gone.py"));
        // A script that is already missing is no error, and the definition is still removed.
        EXPECT_TRUE(delete_custom_tool(app.handle(), "lonely"));
        EXPECT_FALSE(std::filesystem::exists(folder() / "lonely.json"));

        // Not a definition: the file goes, no script is touched.
        put("broken.json", "{\"name\": \"broken\", \"script\": \"broken.py\"");
        put("broken.py", "stays");
        EXPECT_TRUE(delete_custom_tool(app.handle(), "broken"));
        EXPECT_EQ(files_in(folder()), (std::vector<std::string> { "broken.py" }));

        // Found by the file's name, not the name inside it.
        put("file-name.json", script_tool("inner-name", std::nullopt));
        // This looks for inner-name.json, which does not exist, so the call succeeds without doing
        // anything.
        EXPECT_TRUE(delete_custom_tool(app.handle(), "inner-name"));
        EXPECT_TRUE(std::filesystem::exists(folder() / "file-name.json"));

        // A script named outside the folder is never removed.
        std::ofstream(app.data_dir() / "outside.txt") << "precious";
        put("escape.json", script_tool("escape", "../outside.txt"));
        // Seen from the tools folder, "../outside.txt" is the file just written. The bad script
        // name does not make the call fail: the definition goes and the script is left alone.
        EXPECT_TRUE(delete_custom_tool(app.handle(), "escape"));
        EXPECT_FALSE(std::filesystem::exists(folder() / "escape.json"));
        EXPECT_EQ(read_text(app.data_dir() / "outside.txt"), "precious");

        // A file that cannot be read as text stays, and the call says why.
        put("binary.json", "\xFF\xFE");
        // Unlike broken.json above, which is text but not a definition and is deleted, bytes that
        // are not UTF-8 stop the call before anything is removed.
        auto deleted = delete_custom_tool(app.handle(), "binary");
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error(), "stream did not contain valid UTF-8");
        EXPECT_TRUE(std::filesystem::exists(folder() / "binary.json"));

        // A folder in the definition's place gives the system's own error for reading a directory,
        // EISDIR, which is 21 on Linux.
        std::filesystem::create_directories(folder() / "dir.json");
        deleted = delete_custom_tool(app.handle(), "dir");
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error(), "Is a directory (os error 21)");
    }

    TEST_F(Commands, ReadingAScriptThatCannotBeRead)
    {
        auto missing = get_custom_tool_script(app.handle(), "missing.js");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
        // 0xE9 is "é" in Latin-1, but in UTF-8 it opens a three-byte sequence that is cut off
        // here. The read fails instead of returning replaced characters.
        put("latin1.py", "caf\xE9");
        auto binary = get_custom_tool_script(app.handle(), "latin1.py");
        ASSERT_FALSE(binary);
        EXPECT_EQ(binary.error(), "stream did not contain valid UTF-8");
    }

} // namespace
} // namespace kestrune
