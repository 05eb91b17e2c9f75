#pragma once

#include "core/json.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kestrune {

// One tool call as the log dialog shows it.
struct ToolLogEntry {
    std::string timestamp; // local "%H:%M:%S" of the logging
    std::string tool_name;
    std::string input; // the arguments as compact JSON text ("null" when there were none)
    std::string output; // the result as compact JSON text, or the error text
    std::string status; // "success" or "error"

    friend bool operator==(const ToolLogEntry&, const ToolLogEntry&) = default;
};

inline constexpr std::size_t MAX_LOG_ENTRIES = 100;

// The newest MAX_LOG_ENTRIES tool calls, in memory only, oldest first. Safe to use from any thread: entries appear
// in the order their callers took the lock, and a reader sees whole entries only.
class ToolLog {
public:
    // Seconds since 1970 of "now"; the process log uses the system clock.
    using Clock = std::function<std::int64_t()>;

    ToolLog();
    explicit ToolLog(Clock clock);

    void log(std::string tool_name, std::string input, std::string output, std::string status);
    std::vector<ToolLogEntry> entries() const;

private:
    Clock m_clock;
    mutable std::mutex m_mutex;
    std::deque<ToolLogEntry> m_entries;
};

// The one log of the process, empty at start.
ToolLog& process_tool_log();

// Appends to the process log (dropping the oldest entry beyond MAX_LOG_ENTRIES). Cannot fail.
void log_tool_call(std::string tool_name, std::string input, std::string output, std::string status);

// A copy of the process log, oldest first.
std::vector<ToolLogEntry> get_logs();

// The answer of get_mcp_logs: a compact array of objects with the keys timestamp, tool_name, input, output,
// status in that order; "[]" when empty.
void write_tool_log_entry(JsonWriter& writer, const ToolLogEntry& entry);
std::string write_tool_logs_text(const std::vector<ToolLogEntry>& entries);

template <> struct JsonWrite<ToolLogEntry> {
    static void write(JsonWriter& w, const ToolLogEntry& v) { write_tool_log_entry(w, v); }
};

} // namespace kestrune
