// Events and command replies reach the page through the main-thread queue: whatever threads post, each task runs
// on the main thread, and the tasks of one thread run in the order that thread posted them.

#include "platform/gtk/main_thread.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kestrune {
namespace {

    using namespace std::chrono_literals;

    // Runs the main loop until `finished` holds or the time is up; true when it holds.
    template <class Finished> bool pump_until(Finished finished, std::chrono::seconds limit = 20s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!finished()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            if (!g_main_context_iteration(nullptr, FALSE))
                std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    TEST(MainThread, PostsFromManyThreadsRunOnTheMainThreadInEachThreadsOrder)
    {
        gtk::mark_main_thread();
        constexpr int THREADS = 8;
        constexpr int POSTS = 400;
        std::vector<std::vector<int>> seen(THREADS); // touched on the main thread only
        int ran = 0;
        std::atomic<int> off_main { 0 };
        std::vector<std::thread> posters;
        for (int t = 0; t < THREADS; ++t)
            posters.emplace_back([&, t] {
                for (int i = 0; i < POSTS; ++i)
                    gtk::post_to_main([&, t, i] {
                        if (!gtk::on_main_thread())
                            ++off_main;
                        seen[static_cast<std::size_t>(t)].push_back(i);
                        ++ran;
                    });
            });
        ASSERT_TRUE(pump_until([&] { return ran == THREADS * POSTS; })) << ran << " tasks ran";
        for (auto& poster : posters)
            poster.join();

        EXPECT_EQ(off_main, 0);
        std::vector<int> in_order(POSTS);
        for (int i = 0; i < POSTS; ++i)
            in_order[static_cast<std::size_t>(i)] = i;
        for (int t = 0; t < THREADS; ++t)
            EXPECT_EQ(seen[static_cast<std::size_t>(t)], in_order) << "thread " << t;
    }

    TEST(MainThread, WorkersWaitingOnTheMainThreadEachGetTheirOwnAnswer)
    {
        gtk::mark_main_thread();
        constexpr int WORKERS = 8;
        std::vector<int> answers(WORKERS, -1);
        std::atomic<int> finished { 0 };
        std::vector<std::thread> workers;
        for (int w = 0; w < WORKERS; ++w)
            workers.emplace_back([&, w] {
                // Some answers come at once, others from a later main-loop turn (as a dialog's would).
                answers[static_cast<std::size_t>(w)] = gtk::wait_on_main<int>([w](std::function<void(int)> done) {
                    if (w % 2)
                        done(w * 10);
                    else
                        gtk::post_to_main([w, done] {
                            done(w * 10);
                            done(-2); // later answers are ignored
                        });
                });
                ++finished;
            });
        ASSERT_TRUE(pump_until([&] { return finished == WORKERS; }));
        for (auto& worker : workers)
            worker.join();
        for (int w = 0; w < WORKERS; ++w)
            EXPECT_EQ(answers[static_cast<std::size_t>(w)], w * 10) << "worker " << w;
    }

} // namespace
} // namespace kestrune
