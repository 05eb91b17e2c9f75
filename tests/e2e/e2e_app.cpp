// The app as end-to-end tests run it when they need the back end to act on its own: the real start-up, shell
// and dispatcher, plus a few commands only this test build answers. Never shipped.
//
//   "e2e:emit"  {"events": [{"event": name, "payload": any JSON}, ...]}
//       emits the events, in order, from a worker thread through the application handle (as the agent and the
//       indexing run do), then answers null.
//   "e2e:hang"  {}
//       never answers: a command still running when the window is closed.
//   "e2e:pick_folder"  {"title": text}
//   "e2e:save_file"  {"title": text, "name": text}
//       call the desktop services from a worker thread, as commands do, and answer the chosen path (null when
//       the dialog was cancelled) or the error text.
#include "app/dispatcher.hpp"
#include "app/run.hpp"
#include "core/utf8.hpp"
#include "platform/task_runner.hpp"

#include <chrono>
#include <thread>

namespace {

void answer_path(
    const std::shared_ptr<kestrune::CommandReply>& reply, const kestrune::Result<std::optional<std::string>>& chosen)
{
    if (!chosen)
        reply->reject(chosen.error());
    else
        reply->resolve(chosen->has_value() ? nlohmann::json(kestrune::utf8_lossy(**chosen)).dump() : "null");
}

bool e2e_commands(const kestrune::AppHandle& app, kestrune::CommandCall& call)
{
    if (call.name == "e2e:emit") {
        auto events = call.args.value("events", nlohmann::json::array());
        kestrune::spawn_task([app, events, reply = call.reply] {
            for (const auto& e : events)
                app.emit(e.value("event", ""), e.value("payload", nlohmann::json()).dump());
            reply->resolve("null");
        });
        return true;
    }
    if (call.name == "e2e:hang") {
        kestrune::spawn_task([reply = call.reply] {
            for (;;)
                std::this_thread::sleep_for(std::chrono::hours(1));
        });
        return true;
    }
    if (call.name == "e2e:pick_folder") {
        kestrune::spawn_task([app, title = call.args.value("title", ""), reply = call.reply] {
            answer_path(reply, app.desktop().pick_folder(title));
        });
        return true;
    }
    if (call.name == "e2e:save_file") {
        kestrune::spawn_task([app, title = call.args.value("title", ""), name = call.args.value("name", ""),
                                 reply = call.reply] { answer_path(reply, app.desktop().save_file(title, name)); });
        return true;
    }
    return kestrune::invoke_dispatcher(app, call);
}

} // namespace

int main()
{
    kestrune::run_with_command_handler(&e2e_commands);
}
