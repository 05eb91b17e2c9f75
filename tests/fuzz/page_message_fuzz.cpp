// Messages the page posts and the commands' arguments: a message is read or refused with a text; a command
// the dispatcher takes is answered exactly once, in time, with JSON or an error text; nothing it writes lands
// outside the data folder. The typed arguments are also read from every value of the arguments object.

#include "agent/chat_message.hpp"
#include "app/chat_history.hpp"
#include "app/dispatcher.hpp"
#include "core/utf8.hpp"
#include "custom_tools/custom_tools.hpp"
#include "fuzz_support.hpp"
#include "platform/page_bridge.hpp"
#include "settings/config.hpp"
#include "support/command_recorder.hpp"
#include "support/test_app.hpp"

#include <set>

using namespace kestrune;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::prepare_environment();
    return 0;
}

namespace {

// Commands that only reach the model server (no arguments to read) are left out, and so is saving a tool
// server, which starts the server's command to list its tools.
bool may_dispatch(const CommandCall& call)
{
    static const std::set<std::string, std::less<>> network_only = { "check_ollama", "get_ollama_models" };
    if (network_only.contains(call.name))
        return false;
    if (call.name == "save_custom_tool") {
        const auto definition = call.args.find("definition");
        if (definition == call.args.end())
            return true;
        auto read = read_custom_tool_definition(JsonView(*definition));
        return !read || read->tool_type != "mcp";
    }
    return true;
}

void read_every_value(const nlohmann::json& args)
{
    for (const auto& [key, value] : args.items()) {
        const JsonView view(value);
        (void)read_app_config(view);
        (void)read_chat_history(view);
        (void)read_chat_messages(view);
        (void)read_custom_tool_definition(view);
        (void)read_json_as<std::optional<std::string>>(view);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto call = read_page_message(fuzz::as_text(data, size));
    if (!call) {
        FUZZ_CHECK(!call.error().empty() && is_valid_utf8(call.error()), call.error());
        return 0;
    }
    read_every_value(call->args);
    if (!may_dispatch(*call))
        return 0;

    static TestApp app;
    const auto answer = [&] {
        auto reply = std::make_shared<RecordingReply>();
        call->reply = reply;
        const bool taken = invoke_dispatcher(app.handle(), *call);
        return std::make_pair(taken, taken ? reply->wait(std::chrono::seconds(20)) : std::nullopt);
    }();
    if (answer.first) {
        FUZZ_CHECK(answer.second.has_value(), "command " + call->name + " was not answered");
        const auto& [ok, text] = *answer.second;
        if (ok)
            FUZZ_CHECK(nlohmann::json::accept(text), text);
        else
            FUZZ_CHECK(!text.empty() && is_valid_utf8(text), text);
    }

    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(app.root(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const auto relative = it->path().lexically_relative(app.data_dir());
        FUZZ_CHECK(it->path() == app.data_dir().parent_path() || (!relative.empty() && *relative.begin() != ".."),
            "written outside the data folder: " + it->path().string());
    }
    std::filesystem::remove_all(app.data_dir(), ec);
    return 0;
}
