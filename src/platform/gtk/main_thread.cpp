#include "platform/gtk/main_thread.hpp"

#include <cstdio>
#include <deque>
#include <exception>
#include <glib.h>
#include <thread>

namespace kestrune::gtk {

namespace {

    struct MainQueue {
        std::mutex mutex;
        std::deque<std::function<void()>> tasks;
        bool scheduled = false;
    };

    // Never destroyed: worker threads may still post while the process ends.
    MainQueue& main_queue()
    {
        static auto* queue = new MainQueue;
        return *queue;
    }

    std::thread::id& main_thread_id()
    {
        static std::thread::id id;
        return id;
    }

    // Runs a bounded batch per dispatch so a flood of posts cannot starve input and drawing.
    gboolean drain_main_queue(gpointer)
    {
        auto& queue = main_queue();
        for (int i = 0; i < 64; ++i) {
            std::function<void()> task;
            {
                std::lock_guard lock(queue.mutex);
                if (queue.tasks.empty()) {
                    queue.scheduled = false;
                    return G_SOURCE_REMOVE;
                }
                task = std::move(queue.tasks.front());
                queue.tasks.pop_front();
            }
            try {
                task();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "main-thread task failed: %s\n", e.what());
            } catch (...) {
                std::fputs("main-thread task failed\n", stderr);
            }
        }
        return G_SOURCE_CONTINUE;
    }

} // namespace

void mark_main_thread()
{
    main_thread_id() = std::this_thread::get_id();
}

bool on_main_thread()
{
    return std::this_thread::get_id() == main_thread_id();
}

void post_to_main(std::function<void()> task)
{
    auto& queue = main_queue();
    std::lock_guard lock(queue.mutex);
    queue.tasks.push_back(std::move(task));
    if (!queue.scheduled) {
        queue.scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, &drain_main_queue, nullptr, nullptr);
    }
}

namespace detail {

    void run_nested_loop_until(const std::function<bool()>& finished)
    {
        GMainContext* context = g_main_context_default();
        while (!finished())
            g_main_context_iteration(context, TRUE);
    }

    // A blocking g_main_context_iteration returns once any source fires; this one makes sure something does.
    void wake_nested_loop()
    {
        g_main_context_wakeup(g_main_context_default());
    }

} // namespace detail

} // namespace kestrune::gtk
