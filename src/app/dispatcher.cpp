/*
 * Turns a named command call from the page into a call of one body function and answers with JSON
 * text or an error text. invoke_dispatcher looks the name up in a fixed table, which also says
 * whether the body runs on the calling thread or in a spawned task. Either way run_and_answer
 * wraps the arguments in a CommandValues, calls the body, and resolves or rejects the reply. The
 * send, stop, approve and reject bodies share one registered ChatControlState, and the knowledge
 * bodies one RagManager, both found by type.
 */
#include "app/dispatcher.hpp"

#include "agent/agent.hpp"
#include "agent/tool_log.hpp"
#include "app/chat_control.hpp"
#include "app/chat_history.hpp"
#include "app/general_commands.hpp"
#include "app/knowledge_commands.hpp"
#include "app/manual_commands.hpp"
#include "app/model_server_commands.hpp"
#include "core/json.hpp"
#include "core/json_string.hpp"
#include "custom_tools/custom_tools.hpp"
#include "knowledge/rag_manager.hpp"
#include "platform/task_runner.hpp"
#include "settings/config.hpp"

#include <exception>
#include <map>
#include <optional>
#include <string_view>
#include <type_traits>

namespace kestrune {

namespace {

    // ---- Taking a command's values.

    // The values of one call: the application handle, the registered shared state and the page's arguments,
    // each taken by key with the shell's error texts.
    class CommandValues {
    public:
        // Keeps references and a view, copying nothing, so the handle, the name and the arguments
        // must outlive this object. run_and_answer builds it as a temporary that lives just for
        // the body's call.
        CommandValues(const AppHandle& app, std::string_view command, const nlohmann::json& args)
            : m_app(app)
            , m_command(command)
            , m_args(args)
        {
        }

        const AppHandle& app() const { return m_app; }

        // A value from the arguments object, read strictly as T.
        template <class T> Result<T> take(std::string_view key) const
        {
            return take_with(key, [](const JsonView& v) { return JsonRead<T>::read(v); });
        }

        // Finds the key and lets the given reader turn it into a value, for types that need their
        // own reader. A key holding null counts as present and goes to the reader, so a refusal is
        // reported as invalid, not as missing.
        template <class Read>
        std::invoke_result_t<Read, const JsonView&> take_with(std::string_view key, Read read) const
        {
            const nlohmann::json* value = find(key);
            // With the arguments {}, taking id for get_chat_history fails with "command
            // get_chat_history missing required key id".
            if (!value)
                return fail("command " + std::string(m_command) + " missing required key " + std::string(key));
            auto result = read(JsonView(*value));
            if (!result)
                return fail(invalid(key, result.error()));
            return result;
        }

        // A text that may also be null or absent (both meaning none).
        Result<std::optional<std::string>> take_optional_text(std::string_view key) const
        {
            const nlohmann::json* value = find(key);
            // An absent key is a success holding no text, unlike in take_with, where it is an
            // error.
            if (!value)
                return std::optional<std::string>();
            auto result = JsonRead<std::optional<std::string>>::read(JsonView(*value));
            if (!result)
                return fail(invalid(key, result.error()));
            return result;
        }

        // Shared state from the registry, looked up by type.
        template <class T> Result<std::shared_ptr<T>> take_state(std::string_view key) const
        {
            // The type alone finds the object; the key serves just for the error text. The shared
            // pointer keeps the state alive while the body uses it.
            auto value = m_app.state().get<T>();
            if (!value)
                return fail("state not managed for field `" + std::string(key) + "` on command `"
                    + std::string(m_command) + "`");
            return value;
        }

    private:
        const nlohmann::json* find(std::string_view key) const
        {
            // Arguments that are not an object, such as null or an array, count as having no keys:
            // a required value is then reported missing and an optional one is none.
            if (!m_args.is_object())
                return nullptr;
            const auto it = m_args.find(key);
            return it == m_args.end() ? nullptr : &*it;
        }

        std::string invalid(std::string_view key, const std::string& message) const
        {
            return "invalid args `" + std::string(key) + "` for command `" + std::string(m_command) + "`: " + message;
        }

        const AppHandle& m_app;
        std::string_view m_command;
        const nlohmann::json& m_args;
    };

    // The answer of a body: its result as JSON text, or its error text.
    using Answer = Result<std::string>;

    constexpr std::string_view JSON_NULL = "null";

    // For commands with no value to return: success becomes the JSON text null, so the page still
    // gets a parsable answer, and a failure keeps its own text.
    Answer null_or_error(const Status& status)
    {
        if (!status)
            return fail(status.error());
        return std::string(JSON_NULL);
    }

    // ---- The bodies, each taking its values in the table's order.

    Answer cmd_get_config(const CommandValues& v)
    {
        return write_app_config_text(load_config(v.app()), JsonLayout::Compact);
    }

    Answer cmd_get_tools(const CommandValues& v)
    {
        return write_json_compact(get_tools(v.app()));
    }

    Answer cmd_get_chat_histories(const CommandValues& v)
    {
        return write_chat_histories_text(load_chat_histories(v.app()));
    }

    Answer cmd_get_chat_history_summaries(const CommandValues& v)
    {
        return write_chat_history_summaries_text(list_chat_histories(v.app()));
    }

    Answer cmd_get_chat_history(const CommandValues& v)
    {
        KESTRUNE_TRY(id, v.take<std::string>("id"));
        KESTRUNE_TRY(history, load_chat_history(v.app(), id));
        return write_chat_history_text(history, JsonLayout::Compact);
    }

    Answer cmd_update_chat_history(const CommandValues& v)
    {
        KESTRUNE_TRY(history, v.take<ChatHistory>("history"));
        return null_or_error(save_chat_history(v.app(), history));
    }

    Answer cmd_remove_chat_history(const CommandValues& v)
    {
        KESTRUNE_TRY(id, v.take<std::string>("id"));
        return null_or_error(delete_chat_history(v.app(), id));
    }

    Answer cmd_get_mcp_logs(const CommandValues&)
    {
        return write_tool_logs_text(get_logs());
    }

    Answer cmd_update_config(const CommandValues& v)
    {
        // Both values are taken before the update starts, so a malformed record or a missing
        // manager leaves the stored settings untouched.
        KESTRUNE_TRY(config, v.take<AppConfig>("config"));
        KESTRUNE_TRY(manager, v.take_state<RagManager>("ragManager"));
        return null_or_error(update_config(v.app(), config, manager));
    }

    Answer cmd_sync_knowledge_base(const CommandValues& v)
    {
        // The page sends no folder: the stored one is used, so a new folder has to be saved before
        // this call. A null answer means the run was requested, not that indexing has ended.
        KESTRUNE_TRY(manager, v.take_state<RagManager>("ragManager"));
        return null_or_error(sync_knowledge_base(v.app(), manager));
    }

    Answer cmd_pick_knowledge_folder(const CommandValues& v)
    {
        KESTRUNE_TRY(manager, v.take_state<RagManager>("ragManager"));
        KESTRUNE_TRY(folder, pick_knowledge_folder(v.app(), manager));
        // A cancelled dialog resolves with null; a chosen path becomes a JSON string. The path is
        // not saved here, so if the page sends it back through update_config while another folder
        // is stored, watching and indexing are started again.
        return folder ? json_quoted(*folder) : std::string(JSON_NULL);
    }

    Answer cmd_get_ollama_models(const CommandValues& v)
    {
        // An unreachable server or an answer without a models array rejects the call, while
        // cmd_check_ollama resolves with false when the server cannot be reached.
        KESTRUNE_TRY(names, get_ollama_models(load_config(v.app()).ollama_base_url));
        JsonWriter writer;
        writer.write(names);
        return writer.take();
    }

    Answer cmd_check_ollama(const CommandValues& v)
    {
        KESTRUNE_TRY(reachable, check_ollama(load_config(v.app()).ollama_base_url));
        return std::string(reachable ? "true" : "false");
    }

    Answer cmd_send_message(const CommandValues& v)
    {
        KESTRUNE_TRY(state, v.take_state<ChatControlState>("state"));
        KESTRUNE_TRY(model, v.take<std::string>("model"));
        KESTRUNE_TRY(messages, v.take<std::vector<ChatMessage>>("messages"));
        KESTRUNE_TRY(response, send_message(*state, v.app(), model, std::move(messages)));
        return write_agent_response_text(response);
    }

    Answer cmd_stop_chat(const CommandValues& v)
    {
        // This is the same ChatControlState that cmd_send_message passes on, so both calls act on
        // one object.
        KESTRUNE_TRY(state, v.take_state<ChatControlState>("state"));
        stop_chat(*state);
        return std::string(JSON_NULL);
    }

    Answer cmd_approve_tool(const CommandValues& v)
    {
        KESTRUNE_TRY(state, v.take_state<ChatControlState>("state"));
        return null_or_error(approve_tool(*state));
    }

    Answer cmd_reject_tool(const CommandValues& v)
    {
        KESTRUNE_TRY(state, v.take_state<ChatControlState>("state"));
        return null_or_error(reject_tool(*state));
    }

    Answer cmd_get_manual_content(const CommandValues& v)
    {
        KESTRUNE_TRY(lang, v.take<std::string>("lang"));
        return json_quoted(get_manual_content(lang));
    }

    Answer cmd_export_artifact(const CommandValues& v)
    {
        KESTRUNE_TRY(title, v.take<std::string>("title"));
        KESTRUNE_TRY(content, v.take<std::string>("content"));
        KESTRUNE_TRY(format, v.take<std::string>("format"));
        return null_or_error(export_artifact(v.app(), title, content, format));
    }

    Answer cmd_open_browser(const CommandValues& v)
    {
        KESTRUNE_TRY(url, v.take<std::string>("url"));
        return null_or_error(open_browser(v.app(), url));
    }

    Answer cmd_list_custom_tools(const CommandValues& v)
    {
        return list_custom_tools(v.app());
    }

    Answer cmd_save_custom_tool(const CommandValues& v)
    {
        // The definition has its own reader, while take_with keeps the error texts the same as for
        // other values. A null or absent scriptContent reaches save_custom_tool as none, which is
        // distinct from an empty text.
        KESTRUNE_TRY(definition, v.take_with("definition", &read_custom_tool_definition));
        KESTRUNE_TRY(script_content, v.take_optional_text("scriptContent"));
        return null_or_error(save_custom_tool(v.app(), std::move(definition), script_content));
    }

    Answer cmd_delete_custom_tool(const CommandValues& v)
    {
        KESTRUNE_TRY(name, v.take<std::string>("name"));
        return null_or_error(delete_custom_tool(v.app(), name));
    }

    Answer cmd_get_custom_tool_script(const CommandValues& v)
    {
        KESTRUNE_TRY(script_name, v.take<std::string>("scriptName"));
        KESTRUNE_TRY(script, get_custom_tool_script(v.app(), script_name));
        // The script is plain text, so it is quoted to become one JSON string.
        return json_quoted(script);
    }

    // InPlace runs the body inside invoke_dispatcher and holds up its caller until the answer is
    // sent; Task hands it to spawn_task. A body that opens a dialog or waits for the model server
    // belongs in Task.
    enum class Runs { InPlace, Task };

    struct Command {
        Runs runs;
        Answer (*body)(const CommandValues&);
    };

    // One table serves both the lookup and the list of names. It is built on the first call, which
    // C++ makes thread-safe for a local static, and is const afterwards, so references and views
    // into it stay valid. A new command needs a row here and the same name in the page's list.
    const std::map<std::string, Command, std::less<>>& commands()
    {
        static const std::map<std::string, Command, std::less<>> table = {
            { "get_config", { Runs::InPlace, &cmd_get_config } },
            { "get_tools", { Runs::InPlace, &cmd_get_tools } },
            { "get_chat_histories", { Runs::InPlace, &cmd_get_chat_histories } },
            { "update_chat_history", { Runs::InPlace, &cmd_update_chat_history } },
            { "remove_chat_history", { Runs::InPlace, &cmd_remove_chat_history } },
            { "get_mcp_logs", { Runs::InPlace, &cmd_get_mcp_logs } },
            // The page's conversation list and the opening of one conversation. They read files only, so they
            // run beside the event loop: a long history does not freeze the window while it is read.
            { "get_chat_history_summaries", { Runs::Task, &cmd_get_chat_history_summaries } },
            { "get_chat_history", { Runs::Task, &cmd_get_chat_history } },
            { "update_config", { Runs::Task, &cmd_update_config } },
            { "sync_knowledge_base", { Runs::Task, &cmd_sync_knowledge_base } },
            { "pick_knowledge_folder", { Runs::Task, &cmd_pick_knowledge_folder } },
            { "get_ollama_models", { Runs::Task, &cmd_get_ollama_models } },
            { "check_ollama", { Runs::Task, &cmd_check_ollama } },
            { "send_message", { Runs::Task, &cmd_send_message } },
            { "stop_chat", { Runs::Task, &cmd_stop_chat } },
            { "approve_tool", { Runs::Task, &cmd_approve_tool } },
            { "reject_tool", { Runs::Task, &cmd_reject_tool } },
            { "get_manual_content", { Runs::Task, &cmd_get_manual_content } },
            { "export_artifact", { Runs::Task, &cmd_export_artifact } },
            { "open_browser", { Runs::Task, &cmd_open_browser } },
            { "list_custom_tools", { Runs::Task, &cmd_list_custom_tools } },
            { "save_custom_tool", { Runs::Task, &cmd_save_custom_tool } },
            { "delete_custom_tool", { Runs::Task, &cmd_delete_custom_tool } },
            { "get_custom_tool_script", { Runs::Task, &cmd_get_custom_tool_script } },
        };
        return table;
    }

    // Runs a body and answers the call; nothing thrown inside gets past here.
    void run_and_answer(const Command& command, const AppHandle& app, std::string_view name, const nlohmann::json& args,
        CommandReply& reply)
    {
        // Answer needs some starting value; a returned result or a caught exception replaces this
        // text.
        Answer answer = fail("command failed");
        try {
            answer = command.body(CommandValues(app, name, args));
        } catch (const std::exception& e) {
            answer = fail(e.what());
        } catch (...) {
            // Reached for thrown values that are not a std::exception and so carry no text to
            // read; the command's name is reported instead.
            answer = fail("command " + std::string(name) + " failed");
        }
        if (answer)
            reply.resolve(std::move(*answer));
        else
            reply.reject(std::move(answer.error()));
    }

} // namespace

bool invoke_dispatcher(const AppHandle& app, CommandCall& call)
{
    const auto& table = commands();
    const auto found = table.find(call.name);
    // An unknown name leaves the call and its reply untouched; false tells the caller that no
    // answer was sent.
    if (found == table.end())
        return false;
    const Command& command = found->second;
    // The name is known, so the call counts as handled, yet the body does not run: even a saving
    // command without a reply changes nothing.
    if (!call.reply)
        return true; // nobody to answer: nothing to do

    if (command.runs == Runs::InPlace) {
        run_and_answer(command, app, found->first, call.args, *call.reply);
        return true;
    }
    // The task owns everything it needs; the call may be gone before it ends.
    spawn_task([command, app, name = found->first, args = std::move(call.args),
                   reply = call.reply] { run_and_answer(command, app, name, args, *reply); },
        found->first);
    return true;
}

// The views point at the table's keys, which last as long as the table. Map order does the
// sorting: approve_tool comes first, then check_ollama.
std::vector<std::string_view> dispatcher_command_names()
{
    std::vector<std::string_view> names;
    for (const auto& entry : commands())
        names.push_back(entry.first);
    return names;
}

} // namespace kestrune
