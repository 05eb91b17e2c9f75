/*
 * Starts the program: it gathers the state, hooks and command handler the shell needs, builds the
 * application context, runs the shell and ends the process with the shell's status. run() merely
 * picks the dispatcher as the handler. The context comes from a helper thread that reports through
 * a ContextBuild on the waiting thread's stack.
 */
#include "app/run.hpp"

#include "app/app_identity.hpp"
#include "app/dispatcher.hpp"
#include "knowledge/rag_manager.hpp"
#include "platform/shell.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <pthread.h>
#include <unistd.h>

namespace kestrune {

namespace {

    [[noreturn]] void exit_now(int status)
    {
        // _exit does not flush the stdio buffers, so output still held in them would be lost
        // without these calls.
        std::fflush(stdout);
        std::fflush(stderr);
        // Tasks may still run (an agent run, an indexing run); they are abandoned where they stand, so no
        // static destructor may run under them.
        ::_exit(status);
    }

    // On success context is set; on failure it stays empty and error says why.
    struct ContextBuild {
        std::optional<AppContext> context;
        std::string error;
    };

    void* build_context_thread(void* arg)
    {
        auto* build = static_cast<ContextBuild*>(arg);
        // An exception leaving a thread's start function would end the process through
        // std::terminate, so it is turned into text for the waiting thread.
        try {
            build->context = build_app_context(embedded_frontend());
        } catch (const std::exception& e) {
            build->error = e.what();
        } catch (...) {
            build->error = "unknown error";
        }
        return nullptr;
    }

    // The context is built on a thread of its own with an 8 MiB stack, joined at once.
    AppContext build_context_on_large_stack()
    {
        ContextBuild build;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 8U * 1024U * 1024U);
        pthread_t thread {};
        // The thread writes into the local build through this pointer, which holds only because
        // pthread_join waits before build is read or goes away.
        const int created = pthread_create(&thread, &attr, &build_context_thread, &build);
        pthread_attr_destroy(&attr);
        if (created != 0) {
            std::fputs("unable to create thread with 8MiB stack\n", stderr);
            exit_now(START_UP_FAILURE_STATUS);
        }
        pthread_join(thread, nullptr);
        if (!build.context) {
            std::fprintf(stderr, "error while building the application context: %s\n", build.error.c_str());
            exit_now(START_UP_FAILURE_STATUS);
        }
        return std::move(*build.context);
    }

} // namespace

void run_with_command_handler(CommandHandler handler)
{
    auto registry = std::make_shared<StateRegistry>();
    // setup_app fails when the registry has no RagManager, so it is registered before the shell
    // starts.
    registry->manage(std::make_shared<RagManager>());

    ShellOptions options;
    options.opener_plugin = true;
    options.registry = registry;
    options.setup = &setup_app;
    options.handler = std::move(handler);
    options.context = build_context_on_large_stack();
    exit_now(run_shell(std::move(options)));
}

void run()
{
    run_with_command_handler(&invoke_dispatcher);
}

} // namespace kestrune
