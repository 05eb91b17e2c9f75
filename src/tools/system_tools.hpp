#pragma once

#include "core/result.hpp"
#include "platform/app_handle.hpp"

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace kestrune {

// The definitions of get_date_time, get_system_info, read_clipboard and write_clipboard, in that order.
nlohmann::json system_tool_definitions();

// {"current_time": local "%Y-%m-%d %H:%M:%S", "timezone": the local offset from UTC such as "+09:00" or
// "-03:30" (with ":SS" only when the offset has seconds)}. The zone is read afresh on every call.
Result<nlohmann::json> get_date_time_tool();

// {"cpu_count", "os", "os_version", "total_memory_mb", "used_memory_mb"}, read afresh on every call.
Result<nlohmann::json> get_system_info_tool();

// {"content": the clipboard's text up to its first NUL}, or the clipboard service's error text.
Result<nlohmann::json> read_clipboard_tool(const AppHandle& app);

// Puts the text on the clipboard: {"status": "success"}, or the clipboard service's error text.
Result<nlohmann::json> write_clipboard_tool(const AppHandle& app, const std::string& text);

// The operating system as get_system_info reports it.
struct OsIdentity {
    std::string name; // NAME of os-release, else the kernel's name, else "Unknown"
    std::string version; // VERSION_ID of os-release and the kernel release in parentheses ("12 (6.1.0-18-amd64)"),
                         // the kernel release alone without a VERSION_ID, else "Unknown"
};

// From the text of os-release (empty when it cannot be read) and the kernel's name and release (uname).
OsIdentity os_identity(std::string_view os_release, std::string_view kernel_name, std::string_view kernel_release);

struct MemoryFigures {
    std::uint64_t total_mb = 0;
    std::uint64_t used_mb = 0; // total minus available, subtracted in bytes before rounding down to MiB
};

// From the text of /proc/meminfo: MemTotal, and MemAvailable (MemFree on kernels without it).
MemoryFigures memory_figures(std::string_view meminfo);

} // namespace kestrune
