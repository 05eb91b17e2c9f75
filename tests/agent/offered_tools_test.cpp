// What a research run offers the model and what it runs: the settings' tool switches, one entry per name, and a
// tool server's own report of a failure.

#include "agent/tool_log.hpp"
#include "agent_harness.hpp"
#include "custom_tools/custom_tools.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace kestrune::agent_test {
namespace {

    std::vector<std::string> offered_names(const json& request_body)
    {
        std::vector<std::string> names;
        for (const json& tool : request_body.at("tools"))
            names.push_back(tool["function"].value("name", "<none>"));
        return names;
    }

    // Counts instead of searching, because a name offered twice is as wrong here as one that is
    // missing.
    long count_of(const std::vector<std::string>& names, const std::string& name)
    {
        return std::ranges::count(names, name);
    }

    // A tool server run by the shell: it lists `tools_json` and answers every call with `call_result_json`.
    CustomToolDefinition shell_server(
        const std::string& name, const std::string& tools_json, const std::string& call_result_json)
    {
        // The script reads one line, answers it and exits, so one process serves one request. A
        // line that contains tools/list gets the list and any other gets the call result, both
        // under the fixed id 1. The JSON stands between single quotes in the shell text, so
        // neither argument may contain a single quote; as an argument of %s its backslashes and
        // percent signs stay as they are.
        const std::string script = "read line; case \"$line\" in *tools/list*) printf '%s\\n' '{\"id\":1,\"result\":"
                                   "{\"tools\":"
            + tools_json + "}}';; *) printf '%s\\n' '{\"id\":1,\"result\":" + call_result_json + "}';; esac";
        return CustomToolDefinition { name, "A tool server", "mcp", json::object(), std::nullopt, std::nullopt,
            McpServerConfig { "sh", { "-c", script }, {} }, std::nullopt };
    }

    // Each test gets its own harness and makes one run, so the server's request 0 is the one that
    // offers the tools and request 1 the one that carries their results.
    class OfferedTools : public ::testing::Test {
    protected:
        AgentHarness h;
        // Definitions are stored without the machine's keyring: nothing here has environment values to seal.
        ScopedEnv no_bus { "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (h.app.root() / "no-bus").string() };

        // Switching off means taking the name out of the enabled list. A name that is not in the
        // list changes nothing and raises no error, so a misspelt one would go unnoticed here.
        void switch_off(const std::string& tool)
        {
            h.configure([&](AppConfig& config) { std::erase(config.enabled_tools, tool); });
        }

        // One run in which the model calls each of `calls` (name and arguments) once, then answers.
        AgentResponse run_calling(const std::vector<std::pair<std::string, json>>& calls)
        {
            // The ids count up from call-0, so two calls of the same tool stay apart. With no
            // calls the array is empty; the tests that do this look only at the tools offered in
            // the first request.
            json tool_calls = json::array();
            for (std::size_t i = 0; i < calls.size(); ++i)
                tool_calls.push_back(
                    FakeModelServer::tool_call(calls[i].first, calls[i].second, "call-" + std::to_string(i)));
            h.server.enqueue_chat_message("", tool_calls);
            h.server.enqueue_chat_message(LONG_ANSWER);
            auto response = h.run({ message("user", "Look it up.") });
            // An ASSERT cannot be used in a function that returns a value. After a failed run the
            // caller gets an empty response, and its own checks still run.
            EXPECT_TRUE(response) << response.error();
            return response ? *response : AgentResponse {};
        }

        // The tool messages the model read in the second request, oldest first.
        std::vector<std::string> tool_answers() const
        {
            // Index 1 is the request sent after the tools have run, so this may be called only
            // after run_calling().
            std::vector<std::string> answers;
            for (const json& m : h.messages_of(1))
                if (m["role"] == "tool")
                    answers.push_back(m["content"]);
            return answers;
        }
    };

    TEST_F(OfferedTools, AToolSwitchedOffIsNeitherOfferedNorRunUnderAnyOfItsNames)
    {
        switch_off("web_search");
        // google_search is a second name for web_search and must be refused under the name that
        // was switched off. The calculation comes last to show that two refusals do not stop the
        // calls after them.
        run_calling({ { "web_search", { { "query", "kestrels" } } }, { "google_search", { { "query", "kestrels" } } },
            { "calculate", { { "expression", "2+2" } } } });

        const std::vector<std::string> names = offered_names(h.server.chat_bodies().at(0));
        EXPECT_EQ(count_of(names, "web_search"), 0);
        // Tools the settings do not switch are offered whatever the list of enabled tools holds.
        EXPECT_EQ(count_of(names, "calculate"), 1);
        EXPECT_EQ(count_of(names, "fetch_web_page"), 1);

        const std::string refused = "Tool is switched off in the settings: web_search";
        const std::vector<std::string> answers = tool_answers();
        ASSERT_EQ(answers.size(), 3U);
        EXPECT_EQ(answers[0], refused);
        EXPECT_EQ(answers[1], refused);
        EXPECT_TRUE(answers[2].starts_with(R"({"result":4)")) << answers[2];
        const auto logs = get_logs();
        ASSERT_GE(logs.size(), 3U);
        // get_logs() is not tied to this harness and may hold older entries, so the loop counts
        // from the end. With exactly 3 entries it visits 0 and 1, the two refusals, and leaves the
        // calculation to the check below. The ASSERT before it keeps size() - 3 from wrapping
        // round.
        for (std::size_t i = logs.size() - 3; i < logs.size() - 1; ++i) {
            EXPECT_EQ(logs[i].output, refused);
            EXPECT_EQ(logs[i].status, "error");
        }
        EXPECT_EQ(logs.back().status, "success");
    }

    TEST_F(OfferedTools, EachNameIsOfferedOnceAsTheRouterRunsIt)
    {
        // The names are chosen to collide: two with built-in tools, one with an alias of the
        // router and one with the script stored below.
        const std::string tools = R"([{"name":"read_file","description":"server read","inputSchema":{}},)"
                                  R"({"name":"list_directory","description":"server list","inputSchema":{}},)"
                                  R"({"name":"search","description":"server search","inputSchema":{}},)"
                                  R"({"name":"notes_find","description":"server notes","inputSchema":{}}])";
        ASSERT_TRUE(save_custom_tool(h.app.handle(), shell_server("files", tools, "{}"), std::nullopt));
        CustomToolDefinition script { "notes_find", "script notes", "script", json::object(), "node", "notes.js",
            std::nullopt, std::nullopt };
        // The last argument is the script's source; the tool server above has none and passes
        // nullopt.
        ASSERT_TRUE(save_custom_tool(h.app.handle(), script, "console.log('{}')"));
        switch_off("list_directory");

        run_calling({});
        const json offered = h.server.chat_bodies().at(0).at("tools");
        const std::vector<std::string> names = offered_names(h.server.chat_bodies().at(0));
        // The built-in read_file; nothing for the switched-off list_directory, which the router would refuse;
        // nothing for "search", an alias the router serves itself; one of the two stored notes_find.
        EXPECT_EQ(count_of(names, "read_file"), 1);
        // The server's own list_directory must not take the place of the built-in one that was
        // switched off.
        EXPECT_EQ(count_of(names, "list_directory"), 0);
        EXPECT_EQ(count_of(names, "search"), 0);
        EXPECT_EQ(count_of(names, "notes_find"), 1);
        for (const json& tool : offered) {
            // The count does not tell which read_file was kept, but the description does: it must
            // not be the server's.
            if (tool["function"]["name"] == "read_file") {
                EXPECT_NE(tool["function"]["description"], "server read");
            }
        }
    }

    // A model reads a tool's arguments from "parameters" only; the keys a stored tool keeps for itself (its script,
    // runtime and server settings) are no business of the model server.
    TEST_F(OfferedTools, EachEntryHoldsOnlyTheNameDescriptionAndArgumentsOfTheModelApi)
    {
        const json path_schema = json::parse(
            R"({"type":"object","properties":{"path":{"type":"string","description":"File to read"}},"required":["path"]})");
        // The first tool has a key too many and ping has nothing but a name, so one shows what is
        // dropped and the other what is filled in.
        const std::string tools = R"([{"name":"read_text_file","description":"Reads a file","inputSchema":)"
            + path_schema.dump() + R"(,"annotations":{"readOnlyHint":true}},{"name":"ping"}])";
        ASSERT_TRUE(save_custom_tool(h.app.handle(), shell_server("files", tools, "{}"), std::nullopt));
        const json count_schema = json::parse(R"({"type":"object","properties":{"text":{"type":"string"}}})");
        CustomToolDefinition script { "word_count", "Counts words", "script", count_schema, "python", "count.py",
            std::nullopt, std::nullopt };
        ASSERT_TRUE(save_custom_tool(h.app.handle(), script, "print(0)"));

        run_calling({});
        const json offered = h.server.chat_bodies().at(0).at("tools");
        std::map<std::string, json> by_name;
        for (const json& tool : offered) {
            ASSERT_EQ(tool.size(), 2U) << tool.dump();
            EXPECT_EQ(tool["type"], "function");
            const json& function = tool["function"];
            std::vector<std::string> keys;
            // nlohmann::json walks its keys in sorted order, so the expected list is alphabetical
            // whatever order the entry was built in.
            for (const auto& [key, value] : function.items())
                keys.push_back(key);
            EXPECT_EQ(keys, (std::vector<std::string> { "description", "name", "parameters" })) << function.dump();
            EXPECT_TRUE(function["description"].is_string()) << function.dump();
            EXPECT_EQ(function["parameters"]["type"], "object") << function.dump();
            by_name[function["name"]] = function;
        }
        // The 19 built-in tools plus read_text_file, ping and word_count. The server's two tools
        // count one by one; the server's own name, "files", is not a tool.
        EXPECT_EQ(by_name.size(), 19U + 3U);

        // The row for ping holds the defaults: a missing description becomes an empty string, and
        // a missing schema becomes an object without properties. The other two schemas must arrive
        // unchanged.
        const struct {
            const char* name;
            std::string description;
            json parameters;
        } cases[] = {
            { "read_text_file", "Reads a file", path_schema },
            { "ping", "", json::parse(R"({"type":"object","properties":{}})") },
            { "word_count", "Counts words", count_schema },
        };
        for (const auto& c : cases) {
            // On a missing name operator[] would insert a null entry and the checks would fail
            // with a misleading message, so presence is asserted first.
            ASSERT_TRUE(by_name.contains(c.name)) << c.name;
            EXPECT_EQ(by_name[c.name]["description"], c.description) << c.name;
            EXPECT_EQ(by_name[c.name]["parameters"], c.parameters) << c.name;
        }
    }

    TEST_F(OfferedTools, AToolServersOwnFailureIsTheCallsError)
    {
        const std::string tools = R"([{"name":"read_text_file","description":"Reads a file","inputSchema":{}}])";
        // The failure travels inside an ordinary result, marked by isError, and not as an error of
        // the protocol. The path is mere text here: the shell script opens no file.
        const std::string failure = R"({"isError":true,"content":[{"type":"text","text":)"
                                    R"("Access denied - path outside allowed directories: /etc/passwd"}]})";
        ASSERT_TRUE(save_custom_tool(h.app.handle(), shell_server("files", tools, failure), std::nullopt));

        run_calling({ { "read_text_file", { { "path", "/etc/passwd" } } } });

        const std::string reason = "Access denied - path outside allowed directories: /etc/passwd";
        // The model reads the plain text taken from the content list, without the JSON around it.
        EXPECT_EQ(tool_answers(), (std::vector<std::string> { reason }));
        const auto logs = get_logs();
        ASSERT_FALSE(logs.empty());
        // The exchange with the server itself worked, yet the log must record the call as an error
        // and keep the server's reason as its output.
        EXPECT_EQ(logs.back().tool_name, "read_text_file");
        EXPECT_EQ(logs.back().output, reason);
        EXPECT_EQ(logs.back().status, "error");
    }

} // namespace
} // namespace kestrune::agent_test
