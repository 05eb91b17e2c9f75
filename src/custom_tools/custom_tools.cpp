/*
 * Stores user-defined tools as one JSON file each in a folder under the app data directory, and
 * runs them. No definitions are held in memory: listing and calling walk the folder afresh through
 * for_each_definition, so edited files count at the next call. A call finds the first definition
 * that serves the name, then either goes to an MCP server or starts a script with node or python.
 * Environment values are sealed when a definition is turned into file text and opened when it is
 * parsed, so the code in between works with the opened values. Saving checks the names first, then
 * refreshes a server's tool list, then writes.
 */
#include "custom_tools/custom_tools.hpp"

#include "core/fs.hpp"
#include "core/json_string.hpp"
#include "core/os_error.hpp"
#include "core/process.hpp"
#include "core/utf8.hpp"
#include "custom_tools/env_protection.hpp"
#include "custom_tools/mcp_exchange.hpp"

#include <chrono>
#include <system_error>

namespace kestrune {

namespace {

    namespace fs = std::filesystem;

    // Nothing can stop the listing a save makes, so it gets a limit of its own; long enough for a server that
    // is fetched on its first start (npx, uvx).
    constexpr std::chrono::milliseconds SAVE_LISTING_TIME_LIMIT = std::chrono::seconds(60);

    // Built at the first call and kept for the rest of the run, so the returned reference may be
    // held.
    const RecordReader<McpServerConfig>& mcp_config_reader()
    {
        static const auto reader = RecordReader<McpServerConfig>("McpServerConfig")
                                       .field("command", &McpServerConfig::command)
                                       .field("args", &McpServerConfig::args)
                                       .field("env", &McpServerConfig::env);
        return reader;
    }

    // The keys here must stay the same as those in write_custom_tool_definition, or a saved
    // definition would not read back whole.
    const RecordReader<CustomToolDefinition>& definition_reader()
    {
        static const auto reader = RecordReader<CustomToolDefinition>("CustomToolDefinition")
                                       .field("name", &CustomToolDefinition::name)
                                       .field("description", &CustomToolDefinition::description)
                                       .field("tool_type", &CustomToolDefinition::tool_type)
                                       .field("input_schema", &CustomToolDefinition::input_schema)
                                       .field("runtime", &CustomToolDefinition::runtime)
                                       .field("script", &CustomToolDefinition::script)
                                       .field("mcp_config", &CustomToolDefinition::mcp_config)
                                       .field("mcp_tools_cache", &CustomToolDefinition::mcp_tools_cache);
        return reader;
    }

    std::string refused_file_name(std::string_view name)
    {
        return "Refused file name " + json_quoted(name)
            + ": a file in the custom tools folder needs a plain name (not empty, not \".\" or \"..\", without"
              " \"/\", \"\\\", \":\" or NUL)";
    }

    // An environment entry is a NUL-terminated "NAME=value" string, so a name holding "=" or NUL
    // would be split or cut at the wrong place.
    bool is_valid_env_name(std::string_view name)
    {
        return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
    }

    bool is_server(const CustomToolDefinition& definition)
    {
        return definition.tool_type == "mcp";
    }

    // A server definition serves the names of its cached tool list: entries that are objects with a text "name".
    bool serves(const CustomToolDefinition& definition, const std::string& name)
    {
        // A script tool answers to its own name. A server definition does not: it is found only
        // through its cached list, and with no cache it serves nothing.
        if (!is_server(definition))
            return definition.name == name;
        if (!definition.mcp_tools_cache || !definition.mcp_tools_cache->is_array())
            return false;
        for (const nlohmann::json& entry : *definition.mcp_tools_cache) {
            if (!entry.is_object())
                continue;
            auto entry_name = entry.find("name");
            // The type test must come before get_ref, which throws when the value is not a string.
            if (entry_name != entry.end() && entry_name->is_string()
                && entry_name->get_ref<const std::string&>() == name)
                return true;
        }
        return false;
    }

    // Calls fn(definition) for each readable definition file of the folder, in listing order, until it returns
    // true. Files that cannot be read or are no definition are passed over in silence.
    template <class Fn> void for_each_definition(const AppHandle& app, const fs::path& folder, Fn&& fn)
    {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec)
            return;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            // A listing that breaks off ends the walk without an error; definitions already passed
            // to fn stand.
            if (ec)
                return;
            const fs::path& path = it->path();
            if (!is_definition_file_name(path.filename().native()))
                continue;
            auto text = read_file_utf8(path);
            if (!text)
                continue;
            auto definition = parse_custom_tool_definition(app, *text);
            if (!definition)
                continue;
            // The definition is given away here, so fn may keep it without a copy.
            if (fn(std::move(*definition)))
                return;
        }
    }

} // namespace

Result<McpServerConfig> JsonRead<McpServerConfig>::read(const JsonView& v)
{
    return mcp_config_reader().read(v);
}

Result<CustomToolDefinition> JsonRead<CustomToolDefinition>::read(const JsonView& v)
{
    return definition_reader().read(v);
}

Result<CustomToolDefinition> read_custom_tool_definition(const JsonView& value)
{
    return definition_reader().read(value);
}

// Gives the folder and creates it when nothing is there yet. Both a missing data directory and a
// failed creation come back as errors.
Result<fs::path> custom_tools_dir(const AppHandle& app)
{
    auto data = app.app_data_dir();
    if (!data)
        return fail("Failed to get data dir: " + data.error());
    fs::path folder = *data / "custom_tools";
    std::error_code ec;
    // symlink_status does not follow links, so a link in this place counts as present even when
    // its target is missing, and it is returned as it is. A failed status query counts as absent
    // and leads on to the creation.
    if (fs::exists(fs::symlink_status(folder, ec)))
        return folder;
    KESTRUNE_TRY_VOID(kestrune::create_directories(folder));
    return folder;
}

// The shift by 20 turns bytes into whole MiB, rounding down: 8388608 would show as 8.
std::string too_much_output_text(std::string_view writer)
{
    return std::string(writer) + " wrote more than " + std::to_string(MAX_TOOL_OUTPUT_BYTES >> 20)
        + " MiB and was stopped";
}

// Needs something before the last dot and exactly "json" after it: "a.json" and "a.b.json" pass;
// ".json", "json" and "a.JSON" do not. The test looks at the name only, so a directory can pass it
// too.
bool is_definition_file_name(std::string_view file_name)
{
    const std::size_t dot = file_name.rfind('.');
    return dot != std::string_view::npos && dot > 0 && file_name.substr(dot + 1) == "json";
}

// Counterpart of write_custom_tool_definition: the env values are replaced by what open_env_values
// returns, so callers get the opened values. Text that the reader refuses comes back as its error.
Result<CustomToolDefinition> parse_custom_tool_definition(const AppHandle& app, std::string_view text)
{
    KESTRUNE_TRY(definition, definition_reader().read_text(text));
    if (definition.mcp_config)
        definition.mcp_config->env = open_env_values(app, definition.mcp_config->env);
    return definition;
}

Result<std::string> write_custom_tool_definition(const AppHandle& app, const CustomToolDefinition& definition)
{
    // Filled exactly when there is an mcp_config, which is what makes the dereference in the
    // writer below valid. Sealing comes before any writing, so a failure returns an error and no
    // partial text.
    std::optional<std::map<std::string, std::string>> stored_env;
    if (definition.mcp_config) {
        KESTRUNE_TRY(sealed, seal_env_values(app, definition.mcp_config->env));
        stored_env = std::move(sealed);
    }

    JsonWriter w(JsonLayout::Indented);
    w.begin_object();
    w.member("name", definition.name);
    w.member("description", definition.description);
    w.member("tool_type", definition.tool_type);
    w.member("input_schema", definition.input_schema);
    w.member("runtime", definition.runtime);
    w.member("script", definition.script);
    w.key("mcp_config");
    // Written out by hand rather than as one value because env must come from stored_env, not from
    // the opened values in the definition.
    if (definition.mcp_config) {
        w.begin_object();
        w.member("command", definition.mcp_config->command);
        w.member("args", definition.mcp_config->args);
        w.member("env", *stored_env);
        w.end_object();
    } else {
        w.null();
    }
    w.member("mcp_tools_cache", definition.mcp_tools_cache);
    w.end_object();
    return w.take();
}

// Builds the form handed to callers, not the one for the disk: env carries the values just as the
// definition holds them, without sealing. All eight keys are present every time, with null for an
// optional that is not set.
nlohmann::json custom_tool_to_json(const CustomToolDefinition& definition)
{
    auto optional_text = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
    nlohmann::json out = nlohmann::json::object();
    out["name"] = definition.name;
    out["description"] = definition.description;
    out["tool_type"] = definition.tool_type;
    out["input_schema"] = definition.input_schema;
    out["runtime"] = optional_text(definition.runtime);
    out["script"] = optional_text(definition.script);
    if (definition.mcp_config) {
        nlohmann::json config = nlohmann::json::object();
        config["command"] = definition.mcp_config->command;
        config["args"] = definition.mcp_config->args;
        // Set to an empty object first, so a server without variables shows {} rather than lacking
        // the key.
        config["env"] = nlohmann::json::object();
        for (const auto& [name, value] : definition.mcp_config->env)
            config["env"][name] = value;
        out["mcp_config"] = std::move(config);
    } else {
        out["mcp_config"] = nullptr;
    }
    out["mcp_tools_cache"] = definition.mcp_tools_cache ? *definition.mcp_tools_cache : nlohmann::json();
    return out;
}

// A server definition is one entry here, with its tools inside mcp_tools_cache. If the folder
// cannot be had, the result is an empty array, the same as for a folder without tools.
nlohmann::json load_custom_tools(const AppHandle& app)
{
    nlohmann::json list = nlohmann::json::array();
    auto folder = custom_tools_dir(app);
    if (!folder)
        return list;
    for_each_definition(app, *folder, [&](CustomToolDefinition definition) {
        list.push_back(custom_tool_to_json(definition));
        // Returning false keeps the walk going through the whole folder.
        return false;
    });
    return list;
}

// When several definitions serve the same name, the first in listing order wins, and the file
// system decides that order. Empty when none matches or the folder cannot be listed.
std::optional<CustomToolDefinition> find_custom_tool(
    const AppHandle& app, const fs::path& folder, const std::string& name)
{
    std::optional<CustomToolDefinition> found;
    for_each_definition(app, folder, [&](CustomToolDefinition definition) {
        if (!serves(definition, name))
            return false;
        found = std::move(definition);
        return true;
    });
    return found;
}

// Runs the script with two arguments, its path and the call's arguments as one compact JSON text,
// and reads the result from its standard output. The script name and the runtime are checked
// before a process is started.
Result<nlohmann::json> run_script_tool(const CustomToolDefinition& definition, const fs::path& folder,
    const nlohmann::json& arguments, const CancelFlag& cancel)
{
    if (!definition.script)
        return fail("Script filename is missing");
    const std::string& script = *definition.script;
    std::error_code ec;
    // The name comes from a file that may not have been written by save_custom_tool, so it is
    // checked again before it is joined to the folder. A failed existence query also reads as not
    // found.
    if (!is_plain_file_name(script) || !fs::exists(folder / script, ec))
        return fail("Script not found: " + script);
    const std::string arguments_text = write_json_compact(arguments);
    const std::string runtime = definition.runtime.value_or("node");
    if (runtime != "node" && runtime != "python")
        return fail("Unsupported runtime: " + runtime);

    ProcessOptions options;
    // Debian, like most distributions, installs Python 3 as "python3" only; "python" is there where a package or
    // the user adds it, or where only an older Python is installed.
    options.program = runtime == "python" && program_found("python3") ? "python3" : runtime;
    options.args = { (folder / script).string(), arguments_text };
    // Standard error is needed for the message when the script exits with a code other than 0.
    options.capture_stderr = true;
    options.cancel = cancel;
    options.max_output_bytes = MAX_TOOL_OUTPUT_BYTES;
    auto run = run_process(options);
    if (!run) {
        if (run.error().failure == ProcessFailure::cancelled)
            return fail("Custom tool was stopped: the run was cancelled");
        if (run.error().failure == ProcessFailure::too_much_output)
            return fail("Failed to execute custom tool: " + too_much_output_text("the script"));
        return fail("Failed to execute custom tool: " + run.error().text);
    }
    if (run->wait_error)
        return fail("Failed to execute custom tool: " + *run->wait_error);
    // With a non-zero exit code, standard output is dropped and only standard error is reported.
    // Scripts may print any bytes, hence utf8_lossy before they go into a message or a JSON
    // string.
    if (run->exit_code != 0)
        return fail("Custom tool error: " + utf8_lossy(run->stderr_bytes));
    std::string output = utf8_lossy(run->stdout_bytes);
    // Output that is JSON becomes the result itself, anything else is wrapped: 42 gives the number
    // 42, while hello gives {"output":"hello"}.
    if (auto value = parse_json_value(output))
        return std::move(*value);
    nlohmann::json wrapped = nlohmann::json::object();
    wrapped["output"] = std::move(output);
    return wrapped;
}

// Looks the definition up again for every call, then branches on its tool_type; anything other
// than "mcp" is run as a script.
Result<nlohmann::json> call_custom_tool(
    const AppHandle& app, const std::string& name, const nlohmann::json& arguments, const CancelFlag& cancel)
{
    KESTRUNE_TRY(folder, custom_tools_dir(app));
    auto definition = find_custom_tool(app, folder, name);
    if (!definition)
        return fail("Tool definition not found for: " + name);
    if (is_server(*definition)) {
        if (!definition->mcp_config)
            return fail("MCP configuration is missing");
        // The name passed on is that of the tool in the server's cached list, not the name of the
        // definition. No time limit is given, only the cancel flag.
        return call_mcp_server_tool(*definition->mcp_config, name, arguments, ExchangeLimits { cancel, std::nullopt });
    }
    return run_script_tool(*definition, folder, arguments, cancel);
}

std::string list_custom_tools(const AppHandle& app)
{
    return write_json_compact(load_custom_tools(app));
}

// The file name, the script name and the variable names are all checked before the folder is
// touched or a server is asked, so a refused definition changes nothing on disk.
Status save_custom_tool(
    const AppHandle& app, CustomToolDefinition definition, const std::optional<std::string>& script_content)
{
    // The name is checked with its extension, as it will be on disk: "a/b" becomes "a/b.json" and
    // is refused for the slash.
    const std::string file_name = definition.name + ".json";
    if (!is_plain_file_name(file_name))
        return fail(refused_file_name(file_name));
    if (definition.script && !is_plain_file_name(*definition.script))
        return fail(refused_file_name(*definition.script));
    if (definition.mcp_config)
        for (const auto& [env_name, value] : definition.mcp_config->env)
            if (!is_valid_env_name(env_name))
                return fail("Refused environment variable name " + json_quoted(env_name)
                    + ": a name must not be empty or hold \"=\" or NUL");

    KESTRUNE_TRY(folder, custom_tools_dir(app));

    if (is_server(definition) && definition.mcp_config) {
        // A failed listing keeps the tool list that came with the definition.
        auto listed
            = list_mcp_server_tools(*definition.mcp_config, ExchangeLimits { nullptr, SAVE_LISTING_TIME_LIMIT });
        // A null listing clears the cache, anything else replaces it. This must precede the
        // writing, because find_custom_tool can reach a server's tools only through the stored
        // list.
        if (listed) {
            if (listed->is_null())
                definition.mcp_tools_cache.reset();
            else
                definition.mcp_tools_cache = std::move(*listed);
        }
    }

    KESTRUNE_TRY(text, write_custom_tool_definition(app, definition));
    // The definition goes first; if the script then fails to write, the error is returned with the
    // new definition already in place. Script content without a script name is ignored.
    KESTRUNE_TRY_VOID(write_file_atomic(folder / file_name, text));
    if (script_content && definition.script)
        KESTRUNE_TRY_VOID(write_file_atomic(folder / *definition.script, *script_content));
    return {};
}

// Deleting a tool that has no file counts as success. The name is that of the definition file, so
// for a server it is the definition's own name and not one of its tools.
Status delete_custom_tool(const AppHandle& app, const std::string& name)
{
    const std::string file_name = name + ".json";
    if (!is_plain_file_name(file_name))
        return fail(refused_file_name(file_name));
    KESTRUNE_TRY(folder, custom_tools_dir(app));
    const fs::path path = folder / file_name;
    std::error_code ec;
    if (!fs::exists(path, ec))
        return {};
    // Read before the removal, since only the definition tells which script belongs to it. If the
    // file cannot be read, the error returns and nothing is removed; if it reads but does not
    // parse, it is removed and its script stays.
    KESTRUNE_TRY(text, read_file_utf8(path));
    auto definition = parse_custom_tool_definition(app, text);
    fs::remove(path, ec);
    if (definition && definition->script && is_plain_file_name(*definition->script)) {
        const fs::path script = folder / *definition->script;
        if (fs::exists(script, ec))
            fs::remove(script, ec);
    }
    return {};
}

// Reads straight from the folder without consulting any definition, so the plain-name check is
// what keeps the path inside it.
Result<std::string> get_custom_tool_script(const AppHandle& app, const std::string& script_name)
{
    if (!is_plain_file_name(script_name))
        return fail(refused_file_name(script_name));
    KESTRUNE_TRY(folder, custom_tools_dir(app));
    return read_file_utf8(folder / script_name);
}

} // namespace kestrune
