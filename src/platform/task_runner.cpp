#include "platform/task_runner.hpp"

#include <cstdio>
#include <exception>
#include <pthread.h>
#include <thread>

namespace kestrune {

void spawn_task(std::function<void()> task, std::string name)
{
    std::thread([task = std::move(task), name = std::move(name)] {
        // Thread names show up in debuggers and profilers; the kernel keeps at most 15 bytes.
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        try {
            task();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "task %s failed: %s\n", name.c_str(), e.what());
        } catch (...) {
            std::fprintf(stderr, "task %s failed\n", name.c_str());
        }
    }).detach();
}

} // namespace kestrune
