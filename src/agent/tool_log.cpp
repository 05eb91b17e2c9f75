/*
 * Keeps recent tool calls in memory and writes them out as JSON. The free functions forward to one
 * process-wide ToolLog, whose mutex guards its queue. Readers receive a copy, so the JSON is
 * written without holding the lock.
 */
#include "agent/tool_log.hpp"

#include "core/time.hpp"

#include <ctime>

namespace kestrune {

namespace {

    std::int64_t system_seconds()
    {
        return static_cast<std::int64_t>(std::time(nullptr));
    }

} // namespace

ToolLog::ToolLog()
    : m_clock(system_seconds)
{
}

// The clock is called while the mutex is held, so it must not call back into the same log.
ToolLog::ToolLog(Clock clock)
    : m_clock(std::move(clock))
{
}

void ToolLog::log(std::string tool_name, std::string input, std::string output, std::string status)
{
    // The timestamp stays empty until the lock is held.
    ToolLogEntry entry { {}, std::move(tool_name), std::move(input), std::move(output), std::move(status) };
    std::lock_guard lock(m_mutex);
    // The time is read under the lock so that timestamps never go backwards along the log.
    entry.timestamp = format_local_clock(m_clock());
    m_entries.push_back(std::move(entry));
    // Each call adds one entry, so removing one is enough: the 101st pushes out the first.
    if (m_entries.size() > MAX_LOG_ENTRIES)
        m_entries.pop_front();
}

std::vector<ToolLogEntry> ToolLog::entries() const
{
    std::lock_guard lock(m_mutex);
    // The copy is finished before the lock is released.
    return { m_entries.begin(), m_entries.end() };
}

ToolLog& process_tool_log()
{
    // Created on first use; the language guarantees a single initialisation even when threads race
    // here.
    static ToolLog log;
    return log;
}

void log_tool_call(std::string tool_name, std::string input, std::string output, std::string status)
{
    process_tool_log().log(std::move(tool_name), std::move(input), std::move(output), std::move(status));
}

std::vector<ToolLogEntry> get_logs()
{
    return process_tool_log().entries();
}

void write_tool_log_entry(JsonWriter& writer, const ToolLogEntry& entry)
{
    writer.begin_object()
        .member("timestamp", entry.timestamp)
        .member("tool_name", entry.tool_name)
        .member("input", entry.input)
        .member("output", entry.output)
        .member("status", entry.status)
        .end_object();
}

std::string write_tool_logs_text(const std::vector<ToolLogEntry>& entries)
{
    JsonWriter writer(JsonLayout::Compact);
    writer.write(entries);
    return writer.take();
}

} // namespace kestrune
