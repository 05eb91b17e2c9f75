/*
 * Sends progress lines to one replaceable destination, holding a single mutex over the whole write
 * or callback, so the writer cannot be swapped while it runs.
 */
#include "knowledge/console.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

namespace kestrune {

namespace {

    std::mutex& console_mutex()
    {
        static std::mutex mutex;
        return mutex;
    }

    std::function<void(std::string_view)>& console_writer()
    {
        static std::function<void(std::string_view)> writer;
        return writer;
    }

} // namespace

void print_knowledge_line(std::string_view line)
{
    std::lock_guard lock(console_mutex());
    if (console_writer()) {
        // Called with the mutex held: a writer must not print a line or replace the writer itself,
        // as std::mutex is not recursive.
        console_writer()(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void set_knowledge_line_writer(std::function<void(std::string_view line)> writer)
{
    std::lock_guard lock(console_mutex());
    console_writer() = std::move(writer);
}

} // namespace kestrune
