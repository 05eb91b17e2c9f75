/*
 * Checks the path from a tool name and its JSON arguments to the tool that runs, or to the error
 * that stops it. The tests show the stages a call passes: the settings are read, a name or alias
 * picks a built-in tool, a switched-off tool is refused, arguments are checked, and other names go
 * to the stored custom tools. Tools run against a test desktop, a local web server and a temporary
 * folder, so what reached them can be read back afterwards.
 */
#include "agent/tool_router.hpp"

#include "core/fs.hpp"
#include "custom_tools/custom_tools.hpp"
#include "settings/config.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

    using nlohmann::json;

    // Gives each test a new app, server and folder, so recorded requests and message boxes start
    // empty and the exact counts below hold.
    class ToolRouterTest : public ::testing::Test {
    protected:
        void SetUp() override
        {
            AppConfig config = default_config();
            // The search tool puts the encoded query in place of {}, which keeps searches on the
            // local server.
            config.search_endpoint_url = m_web.url("/search?q={}");
            // Every tool switched on: these tests are about what a tool receives.
            config.enabled_tools.assign(SWITCHABLE_TOOLS.begin(), SWITCHABLE_TOOLS.end());
            // The router takes its settings from what is saved, so changing the local object alone
            // would have no effect.
            ASSERT_TRUE(save_config(m_app.handle(), config));
            // A result page cut down to one link and one snippet; the alias test expects the
            // link's address back as the first result.
            m_web.set_handler("/search", [](const RecordedRequest&) {
                return FakeReply::html("<a class=\"result__a\" rel=\"noopener\" href=\"https://example.org/\">Example"
                                       "</a><div class=\"result__snippet\">A snippet</div>");
            });
            m_web.set_handler("/echo", [](const RecordedRequest&) { return FakeReply::json({ { "ok", true } }); });
        }

        // Arguments default to an empty object, which suits tools that take none and also serves
        // to provoke the missing-argument errors.
        Result<json> call(const std::string& name, const json& arguments = json::object())
        {
            return call_tool(m_app.handle(), name, arguments);
        }

        TestApp m_app;
        FakeHttpServer m_web;
        TempDir m_files;
    };

    // A required argument must be a text: a number, null, false or an array is reported just like
    // a missing one, and so is an argument value that is not an object at all. Where two are
    // required, the rows with only the first one fix the order of the checks, as with "source"
    // before "output" for zip_folder.
    TEST_F(ToolRouterTest, MissingOrIllTypedArgumentsStopTheCall)
    {
        const struct {
            const char* name;
            const char* arguments;
            const char* error;
        } cases[] = {
            { "list_directory", "{}", "Path is required" },
            { "list_files", "{}", "Path is required" },
            { "directory_listing", "{\"path\": 1}", "Path is required" },
            { "read_file", "{\"path\": 5}", "Path is required" },
            { "file_manager", "{\"path\": null}", "Path is required" },
            { "read_local_file", "{}", "Path is required" },
            { "get_file_content", "[\"/etc/hostname\"]", "Path is required" },
            { "web_search", "{}", "Query is required" },
            // A JSON text holding an object is not parsed: every argument counts as absent.
            { "web_search", "\"{\\\"query\\\": \\\"x\\\"}\"", "Query is required" },
            { "search", "{\"q\": \"x\"}", "Query is required" },
            { "duckduckgo", "null", "Query is required" },
            { "google_search", "{\"query\": [\"x\"]}", "Query is required" },
            { "fetch_web_page", "{}", "URL is required" },
            { "write_clipboard", "{\"text\": false}", "Text is required" },
            { "calculate", "42", "Expression is required" },
            { "open_path", "{}", "Path is required" },
            { "show_message", "{\"title\": \"t\"}", "Message is required" },
            { "ask_confirmation", "{\"title\": \"t\"}", "Message is required" },
            { "zip_folder", "{}", "Source is required" },
            { "zip_folder", "{\"source\": \"s\"}", "Output is required" },
            { "http_request", "{}", "Method is required" },
            { "http_request", "{\"method\": \"GET\"}", "URL is required" },
            { "get_weather", "{}", "Location is required" },
            { "weather", "{\"location\": 3}", "Location is required" },
            { "get_current_weather", "{}", "Location is required" },
            { "convert_markdown_to_html", "{}", "Markdown is required" },
            { "save_as_docx", "{}", "Path is required" },
            { "save_as_docx", "{\"path\": \"p\"}", "Markdown is required" },
            { "query_knowledge_base", "{}", "Query is required" },
        };
        for (const auto& c : cases) {
            const auto result = call(c.name, json::parse(c.arguments));
            // The message after the assertion is evaluated only when it fails, which is when there
            // is a result to dump.
            ASSERT_FALSE(result) << c.name << " " << c.arguments << " -> " << result->dump();
            EXPECT_EQ(result.error(), c.error) << c.name << " " << c.arguments;
        }
        // The tool did not run: no message box was shown for the dialogs.
        EXPECT_TRUE(m_app.desktop().message_box_calls().empty());
    }

    TEST_F(ToolRouterTest, EveryAliasRunsItsTool)
    {
        // The only file in the folder, so the listing can be compared whole.
        ASSERT_TRUE(write_file_atomic(m_files / "a.txt", "hello"));
        const json listing = json::parse(R"([{"name": "a.txt", "type": "file"}])");
        for (const char* name : { "list_directory", "list_files", "directory_listing" })
            EXPECT_EQ(call(name, { { "path", m_files.path().string() } }).value(), listing) << name;

        for (const char* name : { "read_file", "file_manager", "read_local_file", "get_file_content" })
            EXPECT_EQ(
                call(name, { { "path", (m_files / "a.txt").string() } }).value(), (json { { "content", "hello" } }))
                << name;

        // Each of the four names sends one request to the local server, which gives the count of 4
        // checked below.
        for (const char* name : { "web_search", "search", "duckduckgo", "google_search" }) {
            const auto result = call(name, { { "query", "kestrel facts" } });
            ASSERT_TRUE(result) << name << ": " << result.error();
            // The reply repeats the query as it was given; only the address sent to the server
            // holds the encoded form.
            EXPECT_EQ((*result)["query"], "kestrel facts") << name;
            EXPECT_EQ((*result)["results"][0]["url"], "https://example.org/") << name;
        }
        // The settings' search endpoint was used, with the encoded query.
        ASSERT_EQ(m_web.requests_to("/search").size(), 4U);
        // The space arrives as %20, not as a plus sign.
        EXPECT_EQ(m_web.requests_to("/search")[0].query, "q=kestrel%20facts");

        // The weather aliases name the same tool: the same argument check (a real lookup would leave the machine).
        for (const char* name : { "get_weather", "weather", "get_current_weather" })
            EXPECT_EQ(call(name, json::object()).error(), "Location is required") << name;
    }

    // Names are not trimmed, folded to lower case or matched by prefix, and the error repeats the
    // name exactly, including its spaces. An empty name gets the same error.
    TEST_F(ToolRouterTest, NamesAreMatchedWholeAndCaseSensitively)
    {
        for (const char* name : { "Read_file", "read_file ", " read_file", "READ_FILE", "read", "get_weathe", "" }) {
            // The path is a valid argument, so the failure can only come from the name.
            const auto result = call(name, { { "path", "/" } });
            ASSERT_FALSE(result) << name;
            EXPECT_EQ(result.error(), "Tool definition not found for: " + std::string(name));
        }
    }

    // Covers what happens to values after the name is matched: an empty text counts as given, an
    // optional title of the wrong type is replaced by a default, and results or errors of a tool
    // come back as they are.
    TEST_F(ToolRouterTest, ValuesReachTheToolsUnchanged)
    {
        // An empty path is a path: the tool itself reports it.
        EXPECT_EQ(call("read_file", { { "path", "" } }).error(),
            "Failed to read file: No such file or directory (os error 2)");

        // Optional titles fall back when absent or not a text.
        m_app.desktop().push_message_box(true);
        // A title of 5 is ignored rather than refused, unlike a required argument of the wrong
        // type, and the box appears as "Notice".
        EXPECT_TRUE(call("show_message", { { "title", 5 }, { "message", "m" } }));
        EXPECT_TRUE(call("ask_confirmation", { { "message", "Sure?" } }));
        EXPECT_TRUE(call("show_message", { { "title", "Own" }, { "message", "m" } }));
        // The boxes are recorded in call order, so the indexes below follow the three calls above.
        const auto boxes = m_app.desktop().message_box_calls();
        ASSERT_EQ(boxes.size(), 3U);
        EXPECT_EQ(boxes[0].title, "Notice");
        EXPECT_EQ(boxes[1].title, "Confirmation");
        EXPECT_EQ(boxes[1].text, "Sure?");
        EXPECT_EQ(boxes[2].title, "Own");

        // Tools without arguments run whatever was given.
        for (const json& arguments : { json(nullptr), json("text"), json::array(), json::object() })
            EXPECT_TRUE(call("get_date_time", arguments).value().contains("current_time")) << arguments.dump();
        m_app.desktop().set_clipboard("clip");
        // Null in place of the arguments is fine for a tool that reads none.
        EXPECT_EQ(call("read_clipboard", nullptr).value(), (json { { "content", "clip" } }));
        // No screen has been set up on the test desktop, and the router hands on the tool's own
        // error.
        EXPECT_EQ(call("capture_screen").error(), NO_SCREEN_FOUND_ERROR);
        // JSON numbers compare by value, so this would accept 6 as well as 6.0.
        EXPECT_EQ(call("calculate", { { "expression", "2*3" } }).value(), (json { { "result", 6.0 } }));
    }

    // Three requests that differ in their headers: all texts, one number among them, and a plain
    // text instead of an object. Only the first keeps its headers.
    TEST_F(ToolRouterTest, HttpRequestHeadersAreAllTextsOrNone)
    {
        const std::string url = m_web.url("/echo");
        ASSERT_TRUE(call("http_request",
            { { "method", "POST" }, { "url", url }, { "headers", { { "X-A", "1" } } }, { "body", { { "k", 1 } } } }));
        // "X-A" is valid here, yet it is lost along with "X-B", whose value is a number. The null
        // body is sent as an empty one, not as the word null.
        ASSERT_TRUE(call("http_request",
            { { "method", "POST" }, { "url", url }, { "headers", { { "X-A", "1" }, { "X-B", 2 } } },
                { "body", nullptr } }));
        ASSERT_TRUE(call("http_request", { { "method", "GET" }, { "url", url }, { "headers", "X-A: 1" } }));
        const auto requests = m_web.requests_to("/echo");
        // Also proves that bad headers do not stop a request, since all three arrived. The
        // positions below follow the order of the calls.
        ASSERT_EQ(requests.size(), 3U);
        EXPECT_EQ(requests[0].header("X-A"), "1");
        // A body given as an object is sent as compact JSON text.
        EXPECT_EQ(requests[0].body, R"({"k":1})");
        // One value that is not a text drops every header, and the request still goes out.
        EXPECT_FALSE(requests[1].header("X-A"));
        EXPECT_FALSE(requests[1].header("X-B"));
        EXPECT_EQ(requests[1].body, "");
        EXPECT_FALSE(requests[2].header("X-A"));
    }

    // Runs the tools that write files and looks at the files themselves, not just at the reply.
    TEST_F(ToolRouterTest, ArchiveAndConverterTools)
    {
        EXPECT_EQ(
            call("convert_markdown_to_html", { { "markdown", "# A" } }).value(), (json { { "html", "<h1>A</h1>\n" } }));

        const std::string docx = (m_files / "out.docx").string();
        EXPECT_EQ(call("save_as_docx", { { "path", docx }, { "markdown", "# Title" } }).value()["path"], docx);
        // A .docx file is a zip archive, and those start with the letters PK, so this tells a real
        // document from plain text.
        EXPECT_TRUE(read_file_bytes(docx).value().starts_with("PK"));

        // The namespace is written out because a standard path argument would otherwise also bring
        // in the function of the same name from std::filesystem.
        ASSERT_TRUE(kestrune::create_directories(m_files / "src"));
        ASSERT_TRUE(write_file_atomic(m_files / "src" / "a.txt", "a"));
        const std::string zip = (m_files / "out.zip").string();
        // The archive is written beside the source folder, not in it, so it cannot become part of
        // its own content.
        EXPECT_EQ(call("zip_folder", { { "source", (m_files / "src").string() }, { "output", zip } }).value(),
            (json { { "output", zip }, { "status", "success" } }));
        EXPECT_TRUE(read_file_bytes(zip).value().starts_with("PK"));
    }

    // Needs Node.js on the machine, as the stored script is really run.
    TEST_F(ToolRouterTest, OtherNamesGoToTheCustomToolsBuiltInNamesNever)
    {
        // Node puts its own path and the script's path first, so argv[2] is the first real
        // argument: the call's arguments as JSON text. What the script prints as JSON becomes the
        // result.
        const std::string echo = "console.log(JSON.stringify({ got: JSON.parse(process.argv[2]) }))";
        // The same script is stored under a free name and under a built-in one. A call to
        // "web_search" without a query then shows which was reached: the script would echo the
        // arguments, the built-in tool asks for a query.
        for (const char* name : { "echo_args", "web_search" }) {
            CustomToolDefinition definition { name, "Echoes its arguments", "script", json::object(), "node", "echo.js",
                std::nullopt, std::nullopt };
            ASSERT_TRUE(save_custom_tool(m_app.handle(), definition, echo));
        }
        const auto echoed = call("echo_args", { { "x", 1 } });
        ASSERT_TRUE(echoed) << echoed.error();
        EXPECT_EQ(*echoed, json::parse(R"({"got": {"x": 1}})"));
        // A stored tool named like a built-in one is never reached.
        EXPECT_EQ(call("web_search", { { "x", 1 } }).error(), "Query is required");
    }

    // Switching off goes by the tool's main name and covers its aliases: with "web_search"
    // removed, a call to "duckduckgo" is refused too, and the error gives the main name.
    TEST_F(ToolRouterTest, ASwitchedOffToolIsRunUnderNoneOfItsNames)
    {
        // The arguments are complete for each tool, so an error about a missing argument cannot
        // hide the one about the switch.
        const struct {
            const char* tool;
            std::vector<const char*> names;
            json arguments;
        } cases[] = {
            { "web_search", { "web_search", "search", "duckduckgo", "google_search" }, { { "query", "kestrels" } } },
            { "read_file", { "read_file", "file_manager", "read_local_file", "get_file_content" },
                { { "path", "/etc/hostname" } } },
            { "list_directory", { "list_directory", "list_files", "directory_listing" }, { { "path", "/" } } },
            { "get_weather", { "get_weather", "weather", "get_current_weather" }, { { "location", "Tokyo" } } },
            { "query_knowledge_base", { "query_knowledge_base" }, { { "query", "kestrels" } } },
            { "save_as_docx", { "save_as_docx" }, { { "path", "/tmp/x.docx" }, { "markdown", "x" } } },
        };
        for (const auto& c : cases) {
            AppConfig config = load_config(m_app.handle());
            // Removes one name and leaves the rest on, so a refusal is due to this tool alone.
            std::erase(config.enabled_tools, std::string(c.tool));
            ASSERT_TRUE(save_config(m_app.handle(), config));
            for (const char* name : c.names)
                EXPECT_EQ(
                    call(name, c.arguments).error(), "Tool is switched off in the settings: " + std::string(c.tool))
                    << name;
            // Puts the tool back before the next round; otherwise the switched-off tools would
            // pile up from case to case.
            config.enabled_tools.emplace_back(c.tool);
            ASSERT_TRUE(save_config(m_app.handle(), config));
        }
        // The refused searches had valid queries, so an empty record shows that they were stopped
        // before reaching the network.
        EXPECT_TRUE(m_web.requests_to("/search").empty());

        // A tool the settings do not switch runs whatever the list holds.
        AppConfig none = load_config(m_app.handle());
        // An empty list switches off the switchable tools, but "calculate" is not one of them and
        // still runs.
        none.enabled_tools.clear();
        ASSERT_TRUE(save_config(m_app.handle(), none));
        EXPECT_TRUE(call("calculate", { { "expression", "1+1" } }));
    }

    // Uses a plain TestApp because the fixture's SetUp saves the settings, and the file would then
    // exist before the call. GoogleTest does not allow TEST and TEST_F in one suite, hence the
    // separate suite name.
    TEST(ToolRouter, ReadsTheSettingsFirstWhateverTheName)
    {
        TestApp app;
        // Without this check the last line would prove nothing, as the file might have been there
        // from the start.
        ASSERT_FALSE(std::filesystem::exists(app.data_dir() / "config.json"));
        // The call fails on the unknown name, yet it leaves config.json behind, which shows that
        // the settings were loaded even though no tool was found.
        EXPECT_FALSE(call_tool(app.handle(), "no_such_tool", nullptr));
        EXPECT_TRUE(std::filesystem::exists(app.data_dir() / "config.json"));
    }

} // namespace
} // namespace kestrune
