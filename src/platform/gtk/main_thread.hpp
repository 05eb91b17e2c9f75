#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kestrune::gtk {

// GTK and WebKit objects belong to the main thread. Everything another thread wants from them goes through
// post_to_main, which runs the functions on the main thread in the order they were posted (from whatever
// threads), so events and command replies reach the page in the order the back end made them.

// Records the calling thread as the main thread; called once by the shell before the event loop starts.
void mark_main_thread();
bool on_main_thread();

// Runs `task` on the main thread, after everything posted before it. Never runs it inline.
void post_to_main(std::function<void()> task);

// Runs `start` on the main thread and blocks the caller until `start` (or something it set in motion, such as
// a dialog's response) calls the `done` function it was given. On the main thread itself it spins a nested
// event loop until then, so the window stays responsive either way. `done` may be called from any thread;
// calls after the first are ignored.
template <class T> T wait_on_main(std::function<void(std::function<void(T)> done)> start);

namespace detail {
    // Runs the main loop until `finished` returns true (main thread only).
    void run_nested_loop_until(const std::function<bool()>& finished);
    void wake_nested_loop();
}

template <class T> T wait_on_main(std::function<void(std::function<void(T)> done)> start)
{
    struct Slot {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<T> value;
    };
    auto slot = std::make_shared<Slot>();
    auto done = [slot](T value) {
        {
            std::lock_guard lock(slot->mutex);
            if (slot->value)
                return;
            slot->value.emplace(std::move(value));
        }
        slot->ready.notify_all();
        detail::wake_nested_loop();
    };
    if (on_main_thread()) {
        start(done);
        detail::run_nested_loop_until([slot] {
            std::lock_guard lock(slot->mutex);
            return slot->value.has_value();
        });
    } else {
        post_to_main([start = std::move(start), done] { start(done); });
        std::unique_lock lock(slot->mutex);
        slot->ready.wait(lock, [&] { return slot->value.has_value(); });
    }
    std::lock_guard lock(slot->mutex);
    return std::move(*slot->value);
}

} // namespace kestrune::gtk
