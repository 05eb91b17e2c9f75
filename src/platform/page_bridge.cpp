/*
 * Takes a page message from text to answer. receive() checks its origin and size, parses it into a
 * call that carries its reply, and either parks the call until start_serving() or passes it to
 * serve(). From there, names starting with "plugin:" go to the built-in commands and the rest to
 * the handler given at construction. Listening and unlistening edit the map that listens_to()
 * reads, while opening a URL is answered later from a task. A branch that ends a call must answer
 * its reply or hand it on.
 */
#include "platform/page_bridge.hpp"

#include "core/utf8.hpp"
#include "platform/desktop_services.hpp"
#include "platform/task_runner.hpp"

#include <algorithm>
#include <exception>

namespace kestrune {

namespace {

    // Deeper messages are refused before anything walks them recursively; the page never nests this deep.
    constexpr int MAX_MESSAGE_DEPTH = 128;

    constexpr std::string_view SHAPE_ERROR = R"(invalid command message: expected {"cmd": text, "args": object})";

    // Not a JSON exception, so read_page_message() can tell too much nesting from malformed text.
    struct TooDeep { };

    // A command's name as error texts quote it: at most QUOTED_COMMAND_NAME_LIMIT characters (whole UTF-8
    // sequences), then "…". A page could send a name of megabytes, which would come back in every error text.
    std::string quoted_name(std::string_view name)
    {
        // A name of 150 ASCII letters keeps its first 100 and gains the ellipsis; one of 100 is
        // quoted whole.
        const std::size_t end = utf8_prefix_bytes(name, QUOTED_COMMAND_NAME_LIMIT);
        return end < name.size() ? std::string(name.substr(0, end)) + "\u2026" : std::string(name);
    }

    std::string not_found(std::string_view name)
    {
        return "command " + quoted_name(name) + " not found";
    }

    std::string invalid_args(std::string_view command, std::string_view detail)
    {
        return "invalid arguments for command " + quoted_name(command) + ": " + std::string(detail);
    }

} // namespace

bool is_valid_event_name(std::string_view name)
{
    // The empty name needs its own test, since all_of is true for an empty range. Bytes of
    // non-ASCII letters fall outside these ranges and fail.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/'
            || c == ':' || c == '_';
    });
}

Result<CommandCall> read_page_message(std::string_view text)
{
    nlohmann::json message;
    try {
        // The callback runs while the text is being parsed, so the throw stops the work at the
        // first value reported at depth 129; 128 still passes.
        message = nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            if (depth > MAX_MESSAGE_DEPTH)
                throw TooDeep {};
            return true;
        });
    } catch (const TooDeep&) {
        return fail("invalid command message: nested too deeply");
    } catch (const nlohmann::json::exception&) {
        return fail("invalid command message: not JSON text");
    }
    if (!message.is_object())
        return fail(std::string(SHAPE_ERROR));
    auto cmd = message.find("cmd");
    auto args = message.find("args");
    // Each end() test must come before the type test that dereferences the iterator. Other keys in
    // the message are ignored.
    if (cmd == message.end() || !cmd->is_string() || args == message.end() || !args->is_object())
        return fail(std::string(SHAPE_ERROR));
    CommandCall call;
    call.name = cmd->get<std::string>();
    call.args = std::move(*args);
    return call;
}

PageBridge::PageBridge(Config config, CommandHandler handler)
    : m_config(std::move(config))
    , m_handler(std::move(handler))
{
}

void PageBridge::receive(std::string_view text, bool from_app_page, std::shared_ptr<CommandReply> reply)
{
    if (!from_app_page) {
        reply->reject(std::string(BRIDGE_FOREIGN_PAGE_ERROR));
        return;
    }
    if (text.size() > MAX_PAGE_MESSAGE_BYTES) {
        reply->reject(std::string(PAGE_MESSAGE_TOO_LARGE_ERROR));
        return;
    }
    auto call = read_page_message(text);
    if (!call) {
        reply->reject(call.error());
        return;
    }
    call->window_label = m_config.window_label;
    call->reply = std::move(reply);
    if (!m_app) {
        m_waiting.push_back(std::move(*call));
        return;
    }
    serve(std::move(*call));
}

void PageBridge::start_serving(AppHandle app)
{
    // A second call changes nothing: the first handle stays in use.
    if (m_app)
        return;
    m_app.emplace(std::move(app));
    // The handle is set and the list moved out before the loop, so a call received while these are
    // served goes straight to serve() and cannot grow the vector being walked.
    auto waiting = std::move(m_waiting);
    m_waiting.clear();
    for (auto& call : waiting)
        serve(std::move(call));
}

void PageBridge::page_replaced()
{
    // The id counter is not reset, so an id from the old page never matches a listener of the new
    // one.
    m_listeners.clear();
}

bool PageBridge::listens_to(std::string_view event) const
{
    return std::any_of(
        m_listeners.begin(), m_listeners.end(), [&](const auto& listener) { return listener.second == event; });
}

void PageBridge::serve(CommandCall call)
{
    if (call.name.starts_with("plugin:")) {
        serve_framework(call);
        return;
    }
    // A second reference to the reply, so the error paths below can answer even if the handler has
    // taken the one in the call.
    auto reply = call.reply;
    try {
        // True means the handler took the call and now owes the answer, perhaps later. False, or
        // no handler at all, ends in "not found".
        if (m_handler && m_handler(*m_app, call))
            return;
    } catch (const std::exception& e) {
        reply->reject(e.what());
        return;
    } catch (...) {
        reply->reject("command " + quoted_name(call.name) + " failed");
        return;
    }
    reply->reject(not_found(call.name));
}

void PageBridge::serve_framework(CommandCall& call)
{
    // Without the opener, its command is "not found" even when the allowed list names it; "not
    // allowed" is kept for commands that are offered.
    const bool offered = call.name == CMD_EVENT_LISTEN || call.name == CMD_EVENT_UNLISTEN
        || (m_config.opener && call.name == CMD_OPENER_OPEN_URL);
    if (!offered) {
        call.reply->reject(not_found(call.name));
        return;
    }
    const auto& allowed = m_config.allowed_framework_commands;
    if (call.window_label != "main" || std::find(allowed.begin(), allowed.end(), call.name) == allowed.end()) {
        call.reply->reject(
            "command " + quoted_name(call.name) + " not allowed on window \"" + call.window_label + "\"");
        return;
    }
    if (call.name == CMD_EVENT_LISTEN)
        listen(call);
    else if (call.name == CMD_EVENT_UNLISTEN)
        unlisten(call);
    else
        open_url(call);
}

void PageBridge::listen(CommandCall& call)
{
    auto event = call.args.find("event");
    // This runs outside the try block in serve(), so the type is tested before get_ref, which
    // throws on a mismatch.
    if (event == call.args.end() || !event->is_string() || !is_valid_event_name(event->get_ref<const std::string&>())) {
        call.reply->reject(
            invalid_args(call.name, "event names are texts of letters, digits and the characters -, /, : and _"));
        return;
    }
    const std::uint64_t id = m_next_event_id++;
    m_listeners.emplace(id, event->get<std::string>());
    call.reply->resolve(std::to_string(id));
}

void PageBridge::unlisten(CommandCall& call)
{
    auto id = call.args.find("eventId");
    // The parser stores whole numbers without a sign as unsigned, so 1 passes while -1, 1.0 and
    // "1" are refused.
    if (id == call.args.end() || !id->is_number_unsigned()) {
        call.reply->reject(invalid_args(call.name, "eventId must be the number the listen command answered"));
        return;
    }
    // Erasing an unknown id does nothing, so unlistening twice succeeds both times.
    m_listeners.erase(id->get<std::uint64_t>());
    call.reply->resolve("null");
}

void PageBridge::open_url(CommandCall& call)
{
    auto url = call.args.find("url");
    if (url == call.args.end() || !url->is_string()) {
        call.reply->reject(invalid_args(call.name, "url must be text"));
        return;
    }
    std::string text = url->get<std::string>();
    if (!url_in_opener_scope(text)) {
        call.reply->reject(opener_scope_error(text));
        return;
    }
    // Starting the browser may take a moment; the main thread keeps serving meanwhile.
    spawn_task(
        [app = *m_app, reply = call.reply, text = std::move(text)] {
            // The task works on its own copies of the handle and the reply and on the text already
            // checked, because the call may be gone when it runs.
            auto opened = app.desktop().open_url(text);
            if (opened)
                reply->resolve("null");
            else
                reply->reject(opened.error());
        },
        "open-url");
}

} // namespace kestrune
