/*
 * Turns one tool call, a name with JSON arguments, into a tool's result or an error text.
 * call_tool loads the settings, looks the name up in a constant table of built-in tools and
 * refuses a tool the settings switch off. Otherwise it wraps its inputs in a ToolCallContext and
 * runs the handler found in the table. The handlers pull their arguments out through that context
 * and pass plain values on to the tool functions. A name outside the table goes to the custom
 * tools, and exceptions on either path end up as failed results.
 */
#include "agent/tool_router.hpp"

#include "custom_tools/custom_tools.hpp"
#include "knowledge/knowledge_base.hpp"
#include "settings/config.hpp"
#include "tools/archive_tools.hpp"
#include "tools/converter_tools.hpp"
#include "tools/dialog_tools.hpp"
#include "tools/file_tools.hpp"
#include "tools/http_tool.hpp"
#include "tools/math_tools.hpp"
#include "tools/open_path_tools.hpp"
#include "tools/screenshot_tools.hpp"
#include "tools/system_tools.hpp"
#include "tools/weather_tool.hpp"
#include "tools/web_tools.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <string_view>

namespace kestrune {

namespace {

    // Bundles the inputs of one call so that every handler has the same signature and fits the
    // table. It holds references only, so it must not outlive the call_tool frame that owns the
    // config and received the rest.
    struct ToolCallContext {
        const AppHandle& app;
        const AppConfig& config;
        const nlohmann::json& arguments;
        const CancelFlag& cancel;

        // The argument's value; none when the arguments are not an object or lack the key.
        const nlohmann::json* find(std::string_view key) const
        {
            if (!arguments.is_object())
                return nullptr;
            const auto it = arguments.find(key);
            // The pointer leads into the caller's JSON and is not a copy. A key present with a
            // null value still yields a non-null pointer, so each reader below tests the value's
            // type itself.
            return it == arguments.end() ? nullptr : &*it;
        }

        // A value of another type fails just like a missing key: a path of 5 gives the error text,
        // not "5". An empty text passes, so an empty path or query reaches the tool function.
        Result<std::string> required_text(std::string_view key, std::string_view error) const
        {
            const nlohmann::json* value = find(key);
            if (!value || !value->is_string())
                return fail(std::string(error));
            return value->get<std::string>();
        }

        // Cannot report an error: a title of the wrong type, such as 7, is silently replaced by
        // the fallback. An empty text is still a text and is kept.
        std::string optional_text(std::string_view key, std::string_view fallback) const
        {
            const nlohmann::json* value = find(key);
            if (!value || !value->is_string())
                return std::string(fallback);
            return value->get<std::string>();
        }

        // An explicit null counts as no body, while false, 0, an empty text and an empty object
        // are bodies and are copied out as they are.
        std::optional<nlohmann::json> body() const
        {
            const nlohmann::json* value = find("body");
            if (!value || value->is_null())
                return std::nullopt;
            return *value;
        }

        // A map of texts only when every value is a text; anything else means no headers, without an error.
        std::optional<std::map<std::string, std::string>> headers() const
        {
            const nlohmann::json* value = find("headers");
            if (!value || !value->is_object())
                return std::nullopt;
            std::map<std::string, std::string> headers;
            for (const auto& [key, header] : value->items()) {
                // One bad value drops the whole set, including the headers gathered so far: A =
                // "1" with B = 2 yields none rather than A alone. An empty object has no bad value
                // and yields an empty map, which is not the same as none.
                if (!header.is_string())
                    return std::nullopt;
                headers.emplace(key, header.get<std::string>());
            }
            return headers;
        }
    };

    using ToolHandler = Result<nlohmann::json> (*)(const ToolCallContext&);

    // One table entry. The view points at a string literal in the table, so it stays valid for the
    // whole program and can be handed out by built_in_tool_of.
    struct BuiltInTool {
        std::string_view tool; // the name the catalogue and the settings know it by
        ToolHandler run;
    };

    // Shows the shape the handlers share: KESTRUNE_TRY binds the text on success and leaves the
    // handler with the error on failure, so the tool function runs only once its required
    // arguments are there.
    Result<nlohmann::json> run_list_directory(const ToolCallContext& c)
    {
        KESTRUNE_TRY(path, c.required_text("path", "Path is required"));
        return list_directory_tool(path);
    }

    Result<nlohmann::json> run_read_file(const ToolCallContext& c)
    {
        KESTRUNE_TRY(path, c.required_text("path", "Path is required"));
        return read_file_tool(path);
    }

    Result<nlohmann::json> run_web_search(const ToolCallContext& c)
    {
        KESTRUNE_TRY(query, c.required_text("query", "Query is required"));
        // The search endpoint comes from the settings loaded for this call, not from the model's
        // arguments.
        return web_search_tool(query, c.config.search_endpoint_url, c.cancel);
    }

    Result<nlohmann::json> run_fetch_web_page(const ToolCallContext& c)
    {
        KESTRUNE_TRY(url, c.required_text("url", "URL is required"));
        return fetch_web_page_tool(url, c.cancel);
    }

    // The arguments are not looked at, so superfluous or malformed ones cannot make this call
    // fail.
    Result<nlohmann::json> run_get_date_time(const ToolCallContext&)
    {
        return get_date_time_tool();
    }

    Result<nlohmann::json> run_get_system_info(const ToolCallContext&)
    {
        return get_system_info_tool();
    }

    Result<nlohmann::json> run_read_clipboard(const ToolCallContext& c)
    {
        return read_clipboard_tool(c.app);
    }

    Result<nlohmann::json> run_write_clipboard(const ToolCallContext& c)
    {
        KESTRUNE_TRY(text, c.required_text("text", "Text is required"));
        return write_clipboard_tool(c.app, text);
    }

    Result<nlohmann::json> run_calculate(const ToolCallContext& c)
    {
        KESTRUNE_TRY(expression, c.required_text("expression", "Expression is required"));
        return calculate_tool(expression);
    }

    Result<nlohmann::json> run_capture_screen(const ToolCallContext& c)
    {
        return capture_screen_tool(c.app);
    }

    Result<nlohmann::json> run_open_path(const ToolCallContext& c)
    {
        KESTRUNE_TRY(path, c.required_text("path", "Path is required"));
        return open_path_tool(path);
    }

    Result<nlohmann::json> run_show_message(const ToolCallContext& c)
    {
        // Reading the title first has no influence on the error reported, because optional_text
        // cannot fail; only the message can end the call here.
        const std::string title = c.optional_text("title", DEFAULT_MESSAGE_TITLE);
        KESTRUNE_TRY(message, c.required_text("message", "Message is required"));
        return show_message_tool(c.app, title, message);
    }

    Result<nlohmann::json> run_ask_confirmation(const ToolCallContext& c)
    {
        const std::string title = c.optional_text("title", DEFAULT_CONFIRMATION_TITLE);
        KESTRUNE_TRY(message, c.required_text("message", "Message is required"));
        return ask_confirmation_tool(c.app, title, message);
    }

    Result<nlohmann::json> run_zip_folder(const ToolCallContext& c)
    {
        // The order decides the error: with both texts absent the call reports "Source is
        // required" and output is never looked at.
        KESTRUNE_TRY(source, c.required_text("source", "Source is required"));
        KESTRUNE_TRY(output, c.required_text("output", "Output is required"));
        return zip_folder_tool(source, output);
    }

    Result<nlohmann::json> run_http_request(const ToolCallContext& c)
    {
        KESTRUNE_TRY(method, c.required_text("method", "Method is required"));
        KESTRUNE_TRY(url, c.required_text("url", "URL is required"));
        // Only method and url can end the call early. A headers argument of the wrong shape is
        // passed on as none, and the request still goes ahead.
        return http_request_tool(method, url, c.body(), c.headers(), c.cancel);
    }

    Result<nlohmann::json> run_get_weather(const ToolCallContext& c)
    {
        KESTRUNE_TRY(location, c.required_text("location", "Location is required"));
        return get_weather_tool(location, c.cancel);
    }

    Result<nlohmann::json> run_convert_markdown_to_html(const ToolCallContext& c)
    {
        KESTRUNE_TRY(markdown, c.required_text("markdown", "Markdown is required"));
        return markdown_to_html(markdown);
    }

    Result<nlohmann::json> run_save_as_docx(const ToolCallContext& c)
    {
        // Both texts are checked before the conversion starts, so a call without markdown fails
        // before markdown_to_docx is given the path.
        KESTRUNE_TRY(path, c.required_text("path", "Path is required"));
        KESTRUNE_TRY(markdown, c.required_text("markdown", "Markdown is required"));
        return markdown_to_docx(path, markdown);
    }

    Result<nlohmann::json> run_query_knowledge_base(const ToolCallContext& c)
    {
        KESTRUNE_TRY(query, c.required_text("query", "Query is required"));
        return search_knowledge_base(c.app, query, c.cancel);
    }

    // Names and aliases, compared whole and byte for byte.
    const std::map<std::string, BuiltInTool, std::less<>>& built_in_tools()
    {
        // Built once on first use, even with several threads, and constant afterwards. An alias is
        // a further key whose entry repeats the tool's own name: "duckduckgo" leads to
        // "web_search", so the settings check sees one name whichever was called. A new alias must
        // repeat that name exactly, or the check would miss it.
        static const std::map<std::string, BuiltInTool, std::less<>> tools = {
            { "list_directory", { "list_directory", &run_list_directory } },
            { "list_files", { "list_directory", &run_list_directory } },
            { "directory_listing", { "list_directory", &run_list_directory } },
            { "read_file", { "read_file", &run_read_file } },
            { "file_manager", { "read_file", &run_read_file } },
            { "read_local_file", { "read_file", &run_read_file } },
            { "get_file_content", { "read_file", &run_read_file } },
            { "web_search", { "web_search", &run_web_search } },
            { "search", { "web_search", &run_web_search } },
            { "duckduckgo", { "web_search", &run_web_search } },
            { "google_search", { "web_search", &run_web_search } },
            { "fetch_web_page", { "fetch_web_page", &run_fetch_web_page } },
            { "get_date_time", { "get_date_time", &run_get_date_time } },
            { "get_system_info", { "get_system_info", &run_get_system_info } },
            { "read_clipboard", { "read_clipboard", &run_read_clipboard } },
            { "write_clipboard", { "write_clipboard", &run_write_clipboard } },
            { "calculate", { "calculate", &run_calculate } },
            { "capture_screen", { "capture_screen", &run_capture_screen } },
            { "open_path", { "open_path", &run_open_path } },
            { "show_message", { "show_message", &run_show_message } },
            { "ask_confirmation", { "ask_confirmation", &run_ask_confirmation } },
            { "zip_folder", { "zip_folder", &run_zip_folder } },
            { "http_request", { "http_request", &run_http_request } },
            { "get_weather", { "get_weather", &run_get_weather } },
            { "weather", { "get_weather", &run_get_weather } },
            { "get_current_weather", { "get_weather", &run_get_weather } },
            { "convert_markdown_to_html", { "convert_markdown_to_html", &run_convert_markdown_to_html } },
            { "save_as_docx", { "save_as_docx", &run_save_as_docx } },
            { "query_knowledge_base", { "query_knowledge_base", &run_query_knowledge_base } },
        };
        return tools;
    }

} // namespace

std::optional<std::string_view> built_in_tool_of(std::string_view name)
{
    const auto& tools = built_in_tools();
    // std::less<> in the map type lets find take the view without building a string. The view
    // returned refers to the table's literal, so it does not depend on the lifetime of name.
    if (const auto tool = tools.find(name); tool != tools.end())
        return tool->second.tool;
    return std::nullopt;
}

// Expects the tool's own name: the alias "search" is not in SWITCHABLE_TOOLS and would come out as
// not switched off, so resolve aliases through the table first. With an empty enabled list
// "web_search" is switched off, but "zip_folder" is not, as it is not switchable.
bool is_switched_off(std::string_view tool, const std::vector<std::string>& enabled_tools)
{
    return std::ranges::find(SWITCHABLE_TOOLS, tool) != SWITCHABLE_TOOLS.end()
        && std::ranges::find(enabled_tools, tool) == enabled_tools.end();
}

Result<nlohmann::json> call_tool(
    const AppHandle& app, const std::string& name, const nlohmann::json& arguments, const CancelFlag& cancel)
{
    try {
        // Fetched on each call rather than kept here. This local must outlive the handler, since
        // the context only refers to it.
        const AppConfig config = load_config(app);
        const auto& tools = built_in_tools();
        // The table is tried first, so a custom tool that shares a built-in name or alias, such as
        // "weather", is not reached from here.
        if (const auto tool = tools.find(name); tool != tools.end()) {
            // The model may name a tool it was not offered (from an earlier answer, or by guessing): a tool the
            // user switched off stays off.
            if (is_switched_off(tool->second.tool, config.enabled_tools))
                return fail("Tool is switched off in the settings: " + std::string(tool->second.tool));
            // The temporary context lives until the handler has returned, so its references hold
            // for the whole run of the tool.
            return tool->second.run(ToolCallContext { app, config, arguments, cancel });
        }
        return call_custom_tool(app, name, arguments, cancel);
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        // Something thrown that is not a std::exception offers no text to pass on, hence the fixed
        // one.
        return fail("The tool failed with an unknown error");
    }
}

} // namespace kestrune
