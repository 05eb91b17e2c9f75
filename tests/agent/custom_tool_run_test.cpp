// A research run whose model calls a tool of a real external tool server (the reference "memory" server from
// the npm registry, installed from tests/fixtures/mcp by scripts/install-deps.sh --tests).

#include "agent/tool_log.hpp"
#include "agent_harness.hpp"
#include "custom_tools/custom_tools.hpp"

#include <filesystem>

namespace kestrune::agent_test {
namespace {

    TEST(AgentWithToolServer, ModelCallsAServerToolAndGetsTheServersResult)
    {
        const std::filesystem::path server_script = std::filesystem::path(KESTRUNE_SOURCE_DIR)
            / "tests/fixtures/mcp/node_modules/@modelcontextprotocol/server-memory/dist/index.js";
        ASSERT_TRUE(std::filesystem::exists(server_script)) << "run scripts/install-deps.sh --tests";

        AgentHarness h;
        const auto memory_file = h.app.root() / "graph.jsonl";
        const json stored = { { "name", "memory" }, { "description", "Knowledge graph" }, { "tool_type", "mcp" },
            { "input_schema", json::object() },
            { "mcp_config",
                { { "command", "node" }, { "args", { server_script.string() } },
                    { "env", { { "MEMORY_FILE_PATH", memory_file.string() } } } } } };
        auto definition = read_custom_tool_definition(JsonView(stored));
        ASSERT_TRUE(definition) << definition.error();
        ASSERT_TRUE(save_custom_tool(h.app.handle(), *definition, std::nullopt));

        const json entities = json::parse(
            R"({"entities":[{"name":"Kestrel","entityType":"bird","observations":["hovers while hunting"]}]})");
        h.server.enqueue_chat_message(
            "", json::array({ FakeModelServer::tool_call("create_entities", entities, "call-1") }));
        h.server.enqueue_chat_message(LONG_ANSWER);

        const auto response = h.run({ message("user", "Remember that kestrels hover.") });
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->answer, LONG_ANSWER);

        // The server's own tool list reached the model with the catalogue...
        const json offered_tools = h.server.chat_bodies().at(0).at("tools");
        bool offered = false;
        for (const json& tool : offered_tools)
            offered = offered || tool["function"]["name"] == "create_entities";
        EXPECT_TRUE(offered);

        // ...and the server's result came back to the model as the tool message of that call.
        const json conversation = h.messages_of(1);
        const json& tool_message = conversation.back();
        EXPECT_EQ(tool_message["role"], "tool");
        EXPECT_EQ(tool_message["tool_call_id"], "call-1");
        const json result = json::parse(tool_message["content"].get<std::string>());
        EXPECT_EQ(result["structuredContent"], entities) << result.dump();
        EXPECT_TRUE(std::filesystem::exists(memory_file)) << "the server did not run with its environment";

        const auto logs = get_logs();
        ASSERT_FALSE(logs.empty());
        EXPECT_EQ(logs.back().tool_name, "create_entities");
        EXPECT_EQ(logs.back().status, "success");
    }

} // namespace
} // namespace kestrune::agent_test
