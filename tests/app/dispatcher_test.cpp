/*
 * Drives the command dispatcher the way the page does, by command name and JSON arguments, and
 * checks the answer text together with what ends up on disk, in the settings or at the fake
 * desktop. Tests that care only about the answer go through invoke() by way of the fixture's
 * helpers; those that look at refusal or timing call dispatch() and inspect the PendingCall it
 * returns. The fixture's app carries state from one call to the next, so a test often saves
 * settings or a conversation with one call and reads the effect with another. Separate TestApp
 * objects are used where the registered state or the saved settings must be absent. The last test
 * uses no app and compares the dispatcher's names with the list in the page's source.
 */
#include "agent/tool_catalogue.hpp"
#include "agent/tool_log.hpp"
#include "app/chat_control.hpp"
#include "app/chat_history.hpp"
#include "app/dispatcher.hpp"
#include "app/general_commands.hpp"
#include "core/fs.hpp"
#include "knowledge/rag_manager.hpp"
#include "settings/config.hpp"
#include "support/command_recorder.hpp"
#include "support/fake_model_server.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace kestrune {
namespace {

    using nlohmann::json;

    // Commands whose reply must already be there when dispatch() returns. A command moved from
    // here onto a task would fail the timing test, which checks the reply without waiting.
    const char* const IN_PLACE_COMMANDS[] = { "get_config", "get_tools", "get_chat_histories", "update_chat_history",
        "remove_chat_history", "get_mcp_logs" };

    // An app with the managed state the commands look up and a saved settings file, so a test
    // starts from a configured installation and not from a first start.
    class DispatcherTest : public ::testing::Test {
    protected:
        void SetUp() override
        {
            // Both objects have to be registered before commands that use them are called; without
            // them the call is rejected with "state not managed for field ...", as
            // UnregisteredStateRejectsTheCall shows.
            m_app.state().manage(std::make_shared<RagManager>());
            m_app.state().manage(std::make_shared<ChatControlState>());
            // Nothing listens here: the model-server commands answer at once.
            AppConfig config = default_config();
            config.ollama_base_url = "http://127.0.0.1:" + std::to_string(unused_local_port());
            // A fatal failure in SetUp keeps the test body from running, so no test goes on with
            // settings that were not saved.
            ASSERT_TRUE(save_config(m_app.handle(), config));
        }

        // Leaves the optional for the caller to check, because an empty one (no answer) is a
        // different outcome from an answer whose ok is false.
        std::optional<RecordingReply::Answer> call(const std::string& name, json args = json::object())
        {
            return invoke(m_app.handle(), name, std::move(args));
        }

        // The answer's error text ("" when it succeeded).
        std::string error_of(const std::string& name, json args = json::object())
        {
            const auto answer = call(name, std::move(args));
            // A call without an answer gets its own text, so it cannot pass for a success, which
            // is the empty string.
            if (!answer)
                return "<not answered>";
            return answer->ok ? "" : answer->text;
        }

        // A valid conversation record with one message. The message also carries a trace key,
        // which must be gone once the record is stored, and tests erase or reuse fields of this
        // record to build faulty input.
        static json history(const std::string& id)
        {
            return { { "id", id }, { "title", "Kestrels" },
                { "messages",
                    json::array({ { { "role", "user" }, { "content", "Hi" }, { "trace", json::array() } } }) },
                { "updated_at", "2024-05-06T07:08:09+09:00" } };
        }

        TestApp m_app;
    };

    TEST_F(DispatcherTest, TakesExactlyTheCommandNames)
    {
        // The commands are called without arguments, so those with required keys answer with an
        // error. That is enough here: only the presence of an answer is checked, not its success.
        for (const std::string_view name : dispatcher_command_names()) {
            const auto answer = call(std::string(name));
            EXPECT_TRUE(answer) << name << " was refused or not answered";
        }
        // Names are matched whole: a change of case, a space at either end, a prefix such as
        // "get_conf" and a longer name such as "get_configs" are all refused.
        for (const char* name : { "Get_config", "GET_CONFIG", "get_config ", " get_config", "get_conf", "get", "",
                 "get_configs", "plugin:event|listen" }) {
            // dispatch() is used directly because the test needs both facts: the name was not
            // taken, and no reply was given for it either.
            const PendingCall pending = dispatch(m_app.handle(), name);
            EXPECT_FALSE(pending.taken) << name;
            EXPECT_FALSE(pending.reply->answered()) << name;
        }
    }

    TEST_F(DispatcherTest, ShortCommandsAnswerInPlaceOthersOnATask)
    {
        for (const char* name : IN_PLACE_COMMANDS) {
            // Each command gets both keys, since keys it does not name are ignored:
            // update_chat_history reads history, remove_chat_history reads id, and the others need
            // neither.
            const PendingCall pending = dispatch(m_app.handle(), name, { { "history", history("a") }, { "id", "a" } });
            EXPECT_TRUE(pending.reply->answered()) << name << " did not answer before returning";
        }

        // A task does not hold the caller: the model's reply is still held when the dispatcher returns.
        FakeModelServer server;
        auto gate = std::make_shared<ReplyGate>();
        FakeReply held = FakeReply::json(FakeModelServer::chat_reply(std::string(120, 'x')));
        // The gate has to be attached before the reply is queued and the message sent; it then
        // holds the reply until open() is called.
        held.gate = gate;
        server.enqueue_chat(held);
        AppConfig config = load_config(m_app.handle());
        config.ollama_base_url = server.base_url();
        // The settings must point at the fake server before send_message is dispatched, as SetUp
        // saved an address where nothing listens.
        ASSERT_TRUE(save_config(m_app.handle(), config));

        const PendingCall sending = dispatch(m_app.handle(), "send_message",
            { { "model", "m" }, { "messages", json::array({ { { "role", "user" }, { "content", "hi" } } }) } });
        EXPECT_TRUE(sending.taken);
        // Waiting until the request has reached the gate makes the next check meaningful: the task
        // is then known to be running and stuck on the model, not merely not started yet.
        ASSERT_TRUE(gate->wait_until_reached());
        EXPECT_FALSE(sending.reply->answered());
        // Other calls are served meanwhile, tasks included.
        EXPECT_EQ(call("get_mcp_logs").value().ok, true);
        // This error comes from the command's own check for a pending approval, so the call was
        // carried out while send_message was still held.
        EXPECT_EQ(error_of("approve_tool"), "No pending tool approval");
        // The gate must be opened before wait(), as the answer being waited for depends on the
        // held reply.
        gate->open();
        const auto answer = sending.wait();
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->ok) << answer->text;
        EXPECT_EQ(answer->json()["answer"], std::string(120, 'x'));
    }

    TEST_F(DispatcherTest, ArgumentErrorsNameTheKeyAndTheCommand)
    {
        json no_updated_at = history("a");
        no_updated_at.erase("updated_at");
        // Each row pairs arguments with the exact error text. The braces matter: { { "role",
        // "user" } } becomes a JSON object, because its one element is a pair starting with a
        // string, and so gives "invalid type: map", while json::array(...) forces a list and lets
        // the check reach the message's missing content. Null arguments count as having no keys,
        // and key names are matched by case and spelling, so "ID" and "script_name" are reported
        // as missing id and scriptName.
        const struct {
            const char* command;
            json args;
            const char* error;
        } cases[] = {
            { "update_chat_history", json::object(), "command update_chat_history missing required key history" },
            { "update_chat_history", { { "history", no_updated_at } },
                "invalid args `history` for command `update_chat_history`: missing field `updated_at`" },
            { "remove_chat_history", { { "id", 5 } },
                "invalid args `id` for command `remove_chat_history`: invalid type: integer `5`, expected a string" },
            { "remove_chat_history", { { "id", nullptr } },
                "invalid args `id` for command `remove_chat_history`: invalid type: null, expected a string" },
            { "remove_chat_history", { { "ID", "a" } }, "command remove_chat_history missing required key id" },
            { "remove_chat_history", nullptr, "command remove_chat_history missing required key id" },
            { "send_message", { { "model", "m" } }, "command send_message missing required key messages" },
            { "send_message", { { "model", 5 }, { "messages", json::array() } },
                "invalid args `model` for command `send_message`: invalid type: integer `5`, expected a string" },
            { "send_message", { { "model", "m" }, { "messages", { { "role", "user" } } } },
                "invalid args `messages` for command `send_message`: invalid type: map, expected a sequence" },
            { "send_message", { { "model", "m" }, { "messages", json::array({ { { "role", "user" } } }) } },
                "invalid args `messages` for command `send_message`: missing field `content`" },
            { "update_config", { { "config", { { "enabled_tools", json::array() } } } },
                "invalid args `config` for command `update_config`: missing field `installed_mcp`" },
            { "get_manual_content", json::object(), "command get_manual_content missing required key lang" },
            { "export_artifact", { { "title", "t" }, { "content", "c" } },
                "command export_artifact missing required key format" },
            { "open_browser", { { "url", true } },
                "invalid args `url` for command `open_browser`: invalid type: boolean `true`, expected a string" },
            { "save_custom_tool", { { "scriptContent", "x" } },
                "command save_custom_tool missing required key definition" },
            { "delete_custom_tool", json::object(), "command delete_custom_tool missing required key name" },
            { "get_custom_tool_script", { { "script_name", "a.js" } },
                "command get_custom_tool_script missing required key scriptName" },
        };
        // The arguments are added to the failure message because several rows share a command and
        // would otherwise be hard to tell apart.
        for (const auto& c : cases)
            EXPECT_EQ(error_of(c.command, c.args), c.error) << c.command << " " << c.args.dump();

        // Nothing was written by the rejected calls.
        EXPECT_FALSE(std::filesystem::exists(m_app.data_dir() / "histories" / "a.json"));
    }

    TEST_F(DispatcherTest, KeysACommandDoesNotNameAreIgnored)
    {
        const auto plain = call("get_config");
        // The extra config key is one that update_config reads, with a value that would be invalid
        // there; get_config does not name it and must give the same text as without it.
        const auto extra = call("get_config", { { "config", 1 }, { "x", { { "y", nullptr } } } });
        ASSERT_TRUE(plain && extra);
        EXPECT_EQ(plain->text, extra->text);

        log_tool_call("calculate", "{}", "1", "success");
        // Arguments that are not an object, null and an array here, are accepted too when the
        // command needs no key. The expected text is rebuilt from get_logs() on each pass, so the
        // test does not assume that the entry above is the only one in the log.
        for (const json& args : { json::object(), json { { "anything", 1 } }, json(nullptr), json::array({ 1 }) }) {
            const auto logs = call("get_mcp_logs", args);
            ASSERT_TRUE(logs && logs->ok) << args.dump();
            EXPECT_EQ(logs->text, write_tool_logs_text(get_logs()));
        }

        // The unnamed id has a type that remove_chat_history would reject, yet it is ignored here;
        // the file is named after the id inside the record, giving b.json.
        EXPECT_EQ(error_of("update_chat_history", { { "history", history("b") }, { "id", 7 }, { "force", true } }), "");
        EXPECT_TRUE(std::filesystem::exists(m_app.data_dir() / "histories" / "b.json"));
    }

    TEST_F(DispatcherTest, UnregisteredStateRejectsTheCall)
    {
        // A second app that does not go through SetUp, so neither the manager nor the chat control
        // state is registered in it.
        TestApp bare;
        for (const char* name : { "stop_chat", "approve_tool", "reject_tool" })
            EXPECT_EQ(invoke(bare.handle(), name).value().text,
                "state not managed for field `state` on command `" + std::string(name) + "`");
        EXPECT_EQ(invoke(bare.handle(), "sync_knowledge_base").value().text,
            "state not managed for field `ragManager` on command `sync_knowledge_base`");
        // The record is read before the manager is looked up, as the values are taken in order.
        EXPECT_EQ(
            invoke(bare.handle(), "update_config").value().text, "command update_config missing required key config");
    }

    TEST_F(DispatcherTest, GetConfigCreatesTheDefaultsOnAFirstStart)
    {
        // The fixture's app already has a saved config.json, so a new app is needed to see the
        // defaults being created.
        TestApp fresh;
        const auto answer = invoke(fresh.handle(), "get_config");
        ASSERT_TRUE(answer && answer->ok);
        // The same record is expected in two layouts: compact in the answer, indented in the file
        // that the call leaves behind.
        EXPECT_EQ(answer->text, write_app_config_text(default_config(), JsonLayout::Compact));
        EXPECT_EQ(read_file_bytes(fresh.data_dir() / "config.json").value(),
            write_app_config_text(default_config(), JsonLayout::Indented));
        // Keys in field order.
        EXPECT_TRUE(answer->text.starts_with(R"({"installed_mcp":[],"enabled_tools":[)"));
    }

    TEST_F(DispatcherTest, UpdateConfigSavesTheWholeRecord)
    {
        // Starting from the loaded settings keeps the other fields, including the model server's
        // address, so the comparison below covers the whole record and not just the changed
        // fields.
        AppConfig wanted = load_config(m_app.handle());
        wanted.last_selected_model = "qwen2:7b";
        // Quotes and a non-ASCII character must survive the way through JSON text, the dispatcher
        // and the file unchanged.
        wanted.user_profile.name = "\"Kai\" 海";
        const auto answer
            = call("update_config", { { "config", json::parse(write_app_config_text(wanted, JsonLayout::Compact)) } });
        ASSERT_TRUE(answer && answer->ok) << (answer ? answer->text : "");
        EXPECT_EQ(answer->text, "null");
        EXPECT_EQ(load_config(m_app.handle()), wanted);

        // A record that cannot be read leaves the file as it was.
        const std::string before = read_file_bytes(m_app.data_dir() / "config.json").value();
        json broken = json::parse(write_app_config_text(wanted, JsonLayout::Compact));
        // Only this field is spoilt in an otherwise complete record, so the error must name its
        // type, and a partly read record must not reach the file.
        broken["auto_approve_research"] = "yes";
        EXPECT_EQ(error_of("update_config", { { "config", broken } }),
            "invalid args `config` for command `update_config`: invalid type: string \"yes\", expected a boolean");
        EXPECT_EQ(read_file_bytes(m_app.data_dir() / "config.json").value(), before);
    }

    TEST_F(DispatcherTest, GetToolsKeepsTheEnabledToolsInCatalogueOrder)
    {
        // The result follows the catalogue's order, not the order of the setting: "calculate",
        // "web_search", "no_such_tool" gives web_search, then calculate, with the unknown name
        // dropped. A name listed twice yields one entry, and a difference in case or a trailing
        // space means no match.
        const struct {
            std::vector<std::string> enabled;
            std::vector<std::string> expected;
        } cases[] = {
            { {}, {} },
            { { "calculate", "web_search", "no_such_tool" }, { "web_search", "calculate" } },
            { { "Calculate", "web_search " }, {} },
            { { "query_knowledge_base", "list_directory", "list_directory" },
                { "list_directory", "query_knowledge_base" } },
        };
        for (const auto& c : cases) {
            AppConfig config = load_config(m_app.handle());
            config.enabled_tools = c.enabled;
            ASSERT_TRUE(save_config(m_app.handle(), config));
            const auto answer = call("get_tools");
            ASSERT_TRUE(answer && answer->ok);
            std::vector<std::string> names;
            for (const json& tool : answer->json())
                names.push_back(tool["function"]["name"]);
            EXPECT_EQ(names, c.expected);
        }
        // The entries are the catalogue's own, unchanged.
        EXPECT_EQ(call("get_tools")->json()[0], build_tool_list(m_app.handle())[0]);

        // An entry without a text name counts as named "".
        const json catalogue = json::parse(R"([{"function": {"name": "a"}}, {"function": {}}, {"function": {"name": 1}},
            {"type": "function"}, "x"])");
        EXPECT_EQ(filter_enabled_tools(catalogue, { "a" }), json::parse(R"([{"function": {"name": "a"}}])"));
        // Of the five entries only the one named "a" drops out. The empty function object, the
        // numeric name, the entry without a function and the bare string all count as nameless,
        // which leaves 4.
        EXPECT_EQ(filter_enabled_tools(catalogue, { "" }).size(), 4U);
    }

    TEST_F(DispatcherTest, ConversationsAreStoredListedAndRemoved)
    {
        EXPECT_EQ(call("get_chat_histories")->text, "[]");
        ASSERT_EQ(call("update_chat_history", { { "history", history("chat-1") } })->text, "null");
        const auto listed = call("get_chat_histories");
        ASSERT_TRUE(listed && listed->ok);
        // Kept as the reference for the checks below; the summary's updated_at is taken from it,
        // so they do not depend on whether storing changes the timestamp.
        const json histories = listed->json();
        ASSERT_EQ(histories.size(), 1U);
        EXPECT_EQ(histories[0]["id"], "chat-1");
        // The page's own keys are not stored.
        EXPECT_EQ(histories[0]["messages"], json::parse(R"([{"role": "user", "content": "Hi"}])"));

        // The conversation list has what the sidebar shows; the messages come with one conversation on request.
        EXPECT_EQ(call("get_chat_history_summaries")->text,
            R"([{"id":"chat-1","title":"Kestrels","updated_at":")" + histories[0]["updated_at"].get<std::string>()
                + R"("}])");
        // One conversation fetched by id must equal its entry in the full list, messages included.
        EXPECT_EQ(call("get_chat_history", { { "id", "chat-1" } })->json(), histories[0]);
        EXPECT_EQ(error_of("get_chat_history", { { "id", "chat-2" } }), "Chat history not found: chat-2");
        // An id becomes part of a file name, so one with a path in it is refused for its form and
        // not reported as a conversation that was not found.
        EXPECT_EQ(error_of("get_chat_history", { { "id", "../chat-1" } }),
            "Invalid chat history id: it must be a plain file name");
        EXPECT_EQ(error_of("get_chat_history"), "command get_chat_history missing required key id");

        // Storing must refuse such an id as well; only the presence of an error is checked here,
        // not its wording.
        EXPECT_EQ(error_of("update_chat_history", { { "history", history("../escape") } }).empty(), false);
        EXPECT_EQ(call("remove_chat_history", { { "id", "chat-1" } })->text, "null");
        EXPECT_FALSE(std::filesystem::exists(m_app.data_dir() / "histories" / "chat-1.json"));
        EXPECT_EQ(call("get_chat_histories")->text, "[]");
        EXPECT_EQ(call("get_chat_history_summaries")->text, "[]");
    }

    TEST_F(DispatcherTest, ModelServerCommandsReadTheSettings)
    {
        // With SetUp's address nothing answers: check_ollama turns that into a successful false,
        // while get_ollama_models reports it as an error. The port differs between runs, so only
        // the text before it is compared.
        EXPECT_EQ(call("check_ollama")->text, "false");
        EXPECT_EQ(error_of("get_ollama_models").starts_with("error sending request for url (http://127.0.0.1:"), true);

        FakeModelServer server;
        server.set_models({ "llama3:8b", "qwen2:7b" });
        AppConfig config = load_config(m_app.handle());
        config.ollama_base_url = server.base_url();
        // Saving is enough for the next commands to use the new address; the app is not restarted
        // between the two pairs of calls.
        ASSERT_TRUE(save_config(m_app.handle(), config));
        EXPECT_EQ(call("check_ollama")->text, "true");
        EXPECT_EQ(call("get_ollama_models")->text, R"(["llama3:8b","qwen2:7b"])");
    }

    TEST_F(DispatcherTest, CustomToolCommandsAndTheOptionalScriptText)
    {
        // Builds a complete definition whose script file is named after the tool, so "text" refers
        // to text.js, the name used to read the script back below.
        const auto definition = [](const std::string& name) {
            return json { { "name", name }, { "description", "d" }, { "tool_type", "script" },
                { "input_schema", json::object() }, { "runtime", "node" }, { "script", name + ".js" } };
        };
        // The script text may be left out or be null, and both calls succeed; a value of another
        // type, such as 5, is an error and not treated as absent.
        EXPECT_EQ(error_of("save_custom_tool", { { "definition", definition("absent") } }), "");
        EXPECT_EQ(
            error_of("save_custom_tool", { { "definition", definition("null") }, { "scriptContent", nullptr } }), "");
        EXPECT_EQ(
            error_of("save_custom_tool", { { "definition", definition("text") }, { "scriptContent", "// t" } }), "");
        EXPECT_EQ(error_of("save_custom_tool", { { "definition", definition("number") }, { "scriptContent", 5 } }),
            "invalid args `scriptContent` for command `save_custom_tool`: invalid type: integer `5`, expected a "
            "string");
        // rfind with position 0 can match only at the start, so a result of 0 means the error
        // begins with this text. Which missing field is named first is left open.
        EXPECT_EQ(error_of("save_custom_tool", { { "definition", { { "name", "x" } } } })
                      .rfind("invalid args `definition` for command `save_custom_tool`: missing field `", 0),
            0U);

        std::vector<std::string> names;
        for (const json& tool : call("list_custom_tools")->json())
            names.push_back(tool["name"]);
        // Sorted so that the check does not depend on the listing order. The tool called "number"
        // must not appear, as its call was rejected.
        std::ranges::sort(names);
        EXPECT_EQ(names, (std::vector<std::string> { "absent", "null", "text" }));
        EXPECT_EQ(call("get_custom_tool_script", { { "scriptName", "text.js" } })->text, R"("// t")");
        // The tool "absent" was saved without script text, so its definition exists but there is
        // no script to read.
        EXPECT_FALSE(call("get_custom_tool_script", { { "scriptName", "absent.js" } })->ok);
        EXPECT_EQ(call("delete_custom_tool", { { "name", "text" } })->text, "null");
        EXPECT_EQ(call("list_custom_tools")->json().size(), 2U);
    }

    TEST_F(DispatcherTest, ManualExportAndBrowserCommands)
    {
        const auto english = call("get_manual_content", { { "lang", "English" } });
        ASSERT_TRUE(english && english->ok);
        EXPECT_TRUE(english->json().get<std::string>().starts_with("# Kestrune Startup Guide\n"));
        // The language name is matched by case: "English" gives the English guide, while "english"
        // gets the Japanese one and no error.
        EXPECT_TRUE(call("get_manual_content", { { "lang", "english" } })
                        ->json()
                        .get<std::string>()
                        .starts_with("# Kestrune スタートアップガイド\n"));

        // A cancelled dialog writes nothing; a chosen path gets the content.
        EXPECT_EQ(
            call("export_artifact", { { "title", "Report" }, { "content", "# R" }, { "format", "markdown" } })->text,
            "null");
        TempDir out;
        // Queues the path that the next save dialog returns. Nothing was queued for the export
        // above, so that one counts as cancelled, and both answer null.
        m_app.desktop().push_save_file(std::optional<std::string>((out / "r.md").string()));
        EXPECT_EQ(
            call("export_artifact", { { "title", "Report" }, { "content", "# R" }, { "format", "markdown" } })->text,
            "null");
        EXPECT_EQ(read_file_bytes(out / "r.md").value(), "# R");
        // The cancelled export is counted too, since its dialog was shown. Its suggested name is
        // the title plus the extension for the format: "Report" and markdown give Report.md.
        ASSERT_EQ(m_app.desktop().save_file_calls().size(), 2U);
        EXPECT_EQ(m_app.desktop().save_file_calls()[0].file_name, "Report.md");

        // The query string and the quotes must reach the desktop exactly as given, with nothing
        // escaped or cut off.
        EXPECT_EQ(call("open_browser", { { "url", "https://example.org/?a=1&b=\"2\"" } })->text, "null");
        EXPECT_EQ(m_app.desktop().opened_urls(), std::vector<std::string> { "https://example.org/?a=1&b=\"2\"" });
    }

    // The names in the page's list of commands (the quoted texts of its COMMANDS array), in its order.
    std::vector<std::string> page_command_names()
    {
        const auto source
            = read_file_utf8(std::filesystem::path(KESTRUNE_SOURCE_DIR) / "frontend/src/commands.ts").value();
        const std::size_t begin = source.find("COMMANDS = [");
        // The list ends at the first closing bracket after its start, so no entry or remark inside
        // the array may contain one, or the names after it would be lost.
        const std::size_t end = source.find(']', begin);
        EXPECT_NE(begin, std::string::npos);
        EXPECT_NE(end, std::string::npos);
        const std::string list = source.substr(begin, end - begin);
        std::vector<std::string> names;
        // Only text in double quotes counts, and the group leaves the quotes out. A name in single
        // quotes would be missed, and a quoted word in a remark inside the array would be taken
        // for a command.
        const std::regex quoted("\"([^\"]*)\"");
        // The iterator refers to the characters of list without copying them, so list has to be a
        // named string that outlives the loop.
        for (auto it = std::sregex_iterator(list.begin(), list.end(), quoted); it != std::sregex_iterator(); ++it)
            names.push_back((*it)[1].str());
        return names;
    }

    TEST(DispatcherCommands, ThePageNamesExactlyTheCommandsOfTheTable)
    {
        std::vector<std::string> page = page_command_names();
        std::ranges::sort(page);
        std::vector<std::string> served;
        for (const std::string_view name : dispatcher_command_names())
            served.emplace_back(name);
        // Only the page's names were sorted, so this also requires dispatcher_command_names() to
        // be in ascending order. A name that is missing or listed twice on one side fails the
        // comparison as well.
        EXPECT_EQ(page, served);
    }

} // namespace
} // namespace kestrune
