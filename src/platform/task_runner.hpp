#pragma once

#include <functional>
#include <future>
#include <string>

namespace kestrune {

// The asynchronous runtime. Every task gets a thread of its own, so a task that blocks (a model reply that
// takes minutes, a dialog, a child process) never holds up another: nothing can starve. Exceptions never
// escape a task; they are reported on standard error.
void spawn_task(std::function<void()> task, std::string name = "task");

// Runs a function on a fresh task thread and blocks the caller until it has finished.
template <class F> auto run_task_blocking(F&& f) -> decltype(f())
{
    std::packaged_task<decltype(f())()> job(std::forward<F>(f));
    auto result = job.get_future();
    spawn_task([&job] { job(); }, "blocking");
    return result.get();
}

} // namespace kestrune
