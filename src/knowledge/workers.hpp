/*
 * Hands out numbered jobs to a fixed set of threads. start() publishes a batch under m_mutex and
 * wakes the helpers, which claim indices in work() until none are left; wait() blocks until the
 * finished count reaches the batch size. A batch must be waited for before the next start(), which
 * overwrites the shared job and counters.
 */
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrune {

// Runs jobs 0..count-1 on a few helper threads and the calling thread.
class Workers {
public:
    // With no helpers, run() still does every job on the calling thread, but start() followed by
    // wait() needs at least one.
    explicit Workers(std::size_t helpers)
    {
        for (std::size_t i = 0; i < helpers; ++i)
            m_threads.emplace_back([this] { serve(); });
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        for (std::thread& t : m_threads)
            t.join();
    }

    // Starts jobs 0..count-1 on the helpers and returns; the job must not throw.
    void start(std::size_t count, std::function<void(std::size_t)> job)
    {
        {
            std::lock_guard lock(m_mutex);
            m_stored_job = std::move(job);
            m_job = &m_stored_job;
            m_count = count;
            m_next = 0;
            m_done = 0;
            ++m_generation;
        }
        m_wake.notify_all();
    }

    // Waits until every job of the last start has finished.
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_finished.wait(lock, [this] { return m_done == m_count; });
        // A helper that wakes late finds no job and goes back to sleep.
        m_job = nullptr;
    }

    // Runs the jobs with the calling thread's help and returns when all have finished.
    void run(std::size_t count, std::function<void(std::size_t)> job)
    {
        start(count, std::move(job));
        work();
        wait();
    }

private:
    // Claims an index under the lock but runs the job outside it, so jobs overlap. With 3 jobs and
    // two threads, whichever finishes first takes index 2.
    void work()
    {
        for (;;) {
            const std::function<void(std::size_t)>* job = nullptr;
            std::size_t i = 0;
            {
                std::lock_guard lock(m_mutex);
                if (m_job == nullptr || m_next >= m_count)
                    return;
                job = m_job;
                i = m_next++;
            }
            (*job)(i);
            {
                std::lock_guard lock(m_mutex);
                ++m_done;
            }
            m_finished.notify_all();
        }
    }

    void serve()
    {
        std::uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock lock(m_mutex);
                // Comparing generations rather than relying on the signal means a helper that was
                // not yet waiting when start() notified still sees the new batch.
                m_wake.wait(lock, [&] { return m_stop || m_generation != seen; });
                if (m_stop)
                    return;
                seen = m_generation;
            }
            work();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_finished;
    std::vector<std::thread> m_threads;
    std::function<void(std::size_t)> m_stored_job;
    const std::function<void(std::size_t)>* m_job = nullptr;
    std::size_t m_count = 0;
    std::size_t m_next = 0;
    std::size_t m_done = 0;
    std::uint64_t m_generation = 0;
    bool m_stop = false;
};

} // namespace kestrune
