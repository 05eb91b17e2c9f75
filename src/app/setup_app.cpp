#include "app/chat_control.hpp"
#include "app/run.hpp"
#include "knowledge/rag_manager.hpp"
#include "platform/shell.hpp"
#include "platform/task_runner.hpp"

#include <cstdio>
#include <unistd.h>

namespace kestrune {

Status setup_app(AppHandle& app)
{
    auto rag = app.state().get<RagManager>();
    if (!rag)
        return fail("the knowledge-base manager is not registered");
    auto init = run_task_blocking([&] { return init_knowledge_base(rag, app); });
    if (!init) {
        // A failure the knowledge base cannot handle (no data folder) ends start-up with its own text.
        std::fprintf(stderr, "%s\n", init.error().c_str());
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(START_UP_FAILURE_STATUS);
    }
    app.state().manage(std::make_shared<ChatControlState>());
    return {};
}

} // namespace kestrune
