#pragma once

#include "platform/app_handle.hpp"

#include "core/json_value.hpp"
#include <functional>
#include <memory>
#include <string>

namespace kestrune {

// The answer channel of one command call from the page. Exactly one of resolve/reject takes effect; later
// calls are ignored. May be used from any thread (the shell finishes the reply on its main thread).
class CommandReply {
public:
    virtual ~CommandReply() = default;
    // The command's result as JSON text ("null" for a command without a result).
    virtual void resolve(std::string result_json) = 0;
    // The command's error text; the page's invoke() rejects with exactly this string.
    virtual void reject(std::string error) = 0;
};

// One command call as the page made it: the name and the arguments object (of a key given twice in the
// message, the last value counts).
struct CommandCall {
    std::string name;
    nlohmann::json args = nlohmann::json::object();
    std::string window_label = "main";
    std::shared_ptr<CommandReply> reply;
};

// The back end's command handler: takes the call (and answers it now or later) and returns true, or returns
// false for a name it does not know, leaving the call to the shell, which rejects it.
using CommandHandler = std::function<bool(const AppHandle& app, CommandCall& call)>;

} // namespace kestrune
