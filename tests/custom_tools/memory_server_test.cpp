#include "custom_tools_fixture.hpp"

#include <algorithm>

namespace kestrune {
namespace {

    // The reference "memory" tool server from the npm registry, installed from tests/fixtures/mcp by
    // scripts/install-deps.sh --tests: a real peer that keeps a knowledge graph in the file MEMORY_FILE_PATH names.
    class MemoryServer : public CustomToolsTest {
    protected:
        const std::filesystem::path server = std::filesystem::path(KESTRUNE_SOURCE_DIR)
            / "tests/fixtures/mcp/node_modules/@modelcontextprotocol/server-memory/dist/index.js";
        const std::filesystem::path memory_file = app.root() / "memory graph.jsonl";

        void SetUp() override
        {
            ASSERT_TRUE(std::filesystem::exists(server))
                << server << " is missing: run scripts/install-deps.sh --tests";
        }

        std::string definition() const
        {
            nlohmann::json d = { { "name", "memory" }, { "description", "Knowledge graph" }, { "tool_type", "mcp" },
                { "input_schema", nlohmann::json::object() },
                { "mcp_config",
                    { { "command", "node" }, { "args", { server.string() } },
                        { "env", { { "MEMORY_FILE_PATH", memory_file.string() } } } } } };
            return d.dump();
        }
    };

    TEST_F(MemoryServer, SavingListsItsToolsAndCallsReachIt)
    {
        ASSERT_TRUE(save_custom_tool(app.handle(), definition_from(definition()), std::nullopt));

        const nlohmann::json element = listed().at(0);
        ASSERT_TRUE(element["mcp_tools_cache"].is_array()) << element.dump();
        std::vector<std::string> names;
        for (const auto& tool : element["mcp_tools_cache"])
            names.push_back(tool["name"]);
        for (const char* expected : { "create_entities", "read_graph", "search_nodes", "delete_entities" })
            EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
        EXPECT_TRUE(element["mcp_tools_cache"][0]["inputSchema"].is_object());
        // The path given in env is stored sealed.
        EXPECT_EQ(stored("memory.json").find("memory graph"), std::string::npos);

        const nlohmann::json entities = nlohmann::json::parse(
            R"({"entities":[{"name":"Ada Lovelace","entityType":"person","observations":["wrote the first program"]}]})");
        auto created = call_custom_tool(app.handle(), "create_entities", entities, nullptr);
        ASSERT_TRUE(created) << created.error();
        EXPECT_EQ((*created)["structuredContent"], entities) << created->dump();
        EXPECT_TRUE(std::filesystem::exists(memory_file)) << "the server did not get its environment";

        // A new process for every call: the graph comes back from the server's own file.
        auto found = call_custom_tool(app.handle(), "search_nodes", { { "query", "first program" } }, nullptr);
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ((*found)["structuredContent"]["entities"], entities["entities"]) << found->dump();

        // A name the server did not list is no tool of it.
        EXPECT_EQ(call_custom_tool(app.handle(), "memory", nullptr, nullptr),
            Result<nlohmann::json>(fail("Tool definition not found for: memory")));
    }

    TEST_F(MemoryServer, ToolFailureInsideTheResultIsTheCallsError)
    {
        ASSERT_TRUE(save_custom_tool(app.handle(), definition_from(definition()), std::nullopt));
        // Arguments the tool's schema refuses: the server reports that in its result ("isError": true, the reason
        // as text), not as a JSON-RPC error; the call fails with the server's own words.
        auto called = call_custom_tool(app.handle(), "create_entities", { { "entities", "not a list" } }, nullptr);
        ASSERT_FALSE(called) << called->dump();
        EXPECT_FALSE(called.error().empty());
        EXPECT_FALSE(called.error().starts_with("{")) << called.error();
        EXPECT_NE(called.error().find("entities"), std::string::npos) << called.error();
    }

} // namespace
} // namespace kestrune
