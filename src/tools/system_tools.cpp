/*
 * Answers the tools for date and time, host information and the clipboard. get_system_info_tool
 * gathers raw text and kernel data, then leaves the interpretation to os_identity and
 * memory_figures, which work on their arguments alone and read no files. Those two use small line
 * scanners for os-release and /proc/meminfo, where a missing value leads to a fallback and not to
 * an error. The clipboard tools go through the desktop service of the AppHandle and pass its
 * errors on.
 */
#include "tools/system_tools.hpp"

#include "core/fs.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"

#include "core/json_value.hpp"
#include <array>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <sys/utsname.h>
#include <unistd.h>

namespace kestrune {

namespace {

    nlohmann::json no_arguments_schema()
    {
        // The empty object is spelled out because bare braces would become a JSON null.
        return { { "type", "object" }, { "properties", nlohmann::json::object() } };
    }

    // Meant for values from 0 up: 7 gives "07", 12 gives "12".
    std::string two_digits(long value)
    {
        std::string text = std::to_string(value);
        return value < 10 ? "0" + text : text;
    }

    // The sign is taken off first so that the divisions work on a positive number. For -12600 the
    // magnitude is 12600: 12600 / 3600 = 3 and 12600 / 60 % 60 = 30, which gives "-03:30".
    std::string utc_offset_text(long offset_seconds)
    {
        const char sign = offset_seconds < 0 ? '-' : '+';
        const long magnitude = offset_seconds < 0 ? -offset_seconds : offset_seconds;
        std::string text = sign + two_digits(magnitude / 3600) + ":" + two_digits(magnitude / 60 % 60);
        if (magnitude % 60 != 0)
            text += ":" + two_digits(magnitude % 60);
        return text;
    }

    // One value of an os-release file: quotes removed, backslash escapes resolved inside double quotes.
    std::string os_release_value(std::string_view raw)
    {
        // Trailing blanks and a carriage return go first, otherwise the closing quote would not be
        // the last character and the quote tests below would miss it.
        while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r'))
            raw.remove_suffix(1);
        // The length test keeps a lone quote from counting as both the opening and the closing
        // one. Backslashes inside single quotes stay as they are.
        if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'')
            return std::string(raw.substr(1, raw.size() - 2));
        if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
            raw = raw.substr(1, raw.size() - 2);
            std::string value;
            for (std::size_t i = 0; i < raw.size(); ++i) {
                // The backslash is skipped and the character after it is taken literally, so \$
                // gives $. A backslash at the very end has nothing to escape and is kept.
                if (raw[i] == '\\' && i + 1 < raw.size())
                    ++i;
                value += raw[i];
            }
            return value;
        }
        return std::string(raw);
    }

    // Scans the whole text, as a later assignment overrides an earlier one. An empty value such as
    // NAME="" counts as absent, so the caller moves on to its fallback.
    std::optional<std::string> os_release_field(std::string_view text, std::string_view key)
    {
        std::optional<std::string> found;
        while (!text.empty()) {
            const std::size_t end = text.find('\n');
            std::string_view line = text.substr(0, end);
            text = end == std::string_view::npos ? std::string_view {} : text.substr(end + 1);
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
                line.remove_prefix(1);
            // The key must start the line and be followed directly by "=", so NAME matches neither
            // PRETTY_NAME= nor NAME_X=. The size test comes first to keep the index in range.
            if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
                found = os_release_value(line.substr(key.size() + 1)); // the last assignment counts
        }
        if (found && found->empty())
            return std::nullopt;
        return found;
    }

    // Takes the first line with the key: "MemTotal: 2048 kB" gives 2048 * 1024 = 2097152. A
    // missing key or an unreadable number gives nullopt.
    std::optional<std::uint64_t> meminfo_bytes(std::string_view text, std::string_view key)
    {
        while (!text.empty()) {
            const std::size_t end = text.find('\n');
            std::string_view line = text.substr(0, end);
            text = end == std::string_view::npos ? std::string_view {} : text.substr(end + 1);
            if (!(line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':'))
                continue;
            line.remove_prefix(key.size() + 1);
            // std::from_chars does not skip leading blanks, so the padding has to go first.
            while (!line.empty() && line.front() == ' ')
                line.remove_prefix(1);
            std::uint64_t value = 0;
            const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), value);
            if (error != std::errc {})
                return std::nullopt;
            const std::string_view unit(rest, static_cast<std::size_t>(line.data() + line.size() - rest));
            return unit.find("kB") != std::string_view::npos ? value * 1024 : value;
        }
        return std::nullopt;
    }

} // namespace

nlohmann::json system_tool_definitions()
{
    return nlohmann::json::array({
        { { "name", "get_date_time" }, { "description", "Get current local date and time" },
            { "input_schema", no_arguments_schema() } },
        { { "name", "get_system_info" }, { "description", "Get host system information (OS, Memory, CPU)" },
            { "input_schema", no_arguments_schema() } },
        { { "name", "read_clipboard" }, { "description", "Read current text from the system clipboard" },
            { "input_schema", no_arguments_schema() } },
        { { "name", "write_clipboard" }, { "description", "Write text to the system clipboard" },
            { "input_schema",
                { { "type", "object" }, { "properties", { { "text", { { "type", "string" } } } } },
                    { "required", nlohmann::json::array({ "text" }) } } } },
    });
}

Result<nlohmann::json> get_date_time_tool()
{
    // Time and offset come from a single reading, so they belong together even around a clock
    // change.
    LocalNow now = local_now();
    return nlohmann::json { { "current_time", std::move(now.date_time) },
        { "timezone", utc_offset_text(now.utc_offset_seconds) } };
}

// Texts pass through utf8_lossy because nlohmann::json by default throws when it serializes
// invalid UTF-8.
OsIdentity os_identity(std::string_view os_release, std::string_view kernel_name, std::string_view kernel_release)
{
    OsIdentity identity;
    if (auto name = os_release_field(os_release, "NAME"))
        identity.name = utf8_lossy(*name);
    else if (!kernel_name.empty())
        identity.name = utf8_lossy(kernel_name);
    else
        identity.name = "Unknown";

    const auto version = os_release_field(os_release, "VERSION_ID");
    if (version)
        identity.version = utf8_lossy(*version) + " (" + utf8_lossy(kernel_release) + ")";
    else if (!kernel_release.empty())
        identity.version = utf8_lossy(kernel_release);
    else
        identity.version = "Unknown";
    return identity;
}

MemoryFigures memory_figures(std::string_view meminfo)
{
    const std::uint64_t total = meminfo_bytes(meminfo, "MemTotal").value_or(0);
    auto available = meminfo_bytes(meminfo, "MemAvailable");
    if (!available)
        available = meminfo_bytes(meminfo, "MemFree");
    const std::uint64_t free_bytes = available.value_or(0);
    // The comparison keeps the unsigned subtraction from wrapping. With 3072 kB in total and 1536
    // kB available, 1536 kB are used and reported as 1 MiB; rounding both first would give 3 - 1 =
    // 2. Without any free figure, used equals total.
    const std::uint64_t used = total > free_bytes ? total - free_bytes : 0;
    return { total >> 20, used >> 20 };
}

Result<nlohmann::json> get_system_info_tool()
{
    std::string os_release;
    // The first file that can be read wins. If neither can, the text stays empty and os_identity
    // falls back to the kernel's names.
    for (const char* path : { "/etc/os-release", "/usr/lib/os-release" }) {
        if (auto text = read_file_bytes(path)) {
            os_release = std::move(*text);
            break;
        }
    }
    struct utsname kernel { };
    const bool have_kernel = ::uname(&kernel) == 0;
    const OsIdentity os = os_identity(os_release, have_kernel ? kernel.sysname : std::string_view {},
        have_kernel ? kernel.release : std::string_view {});

    const MemoryFigures memory = memory_figures(read_file_bytes("/proc/meminfo").value_or(std::string {}));
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);

    // sysconf returns -1 on failure, which is reported as 0 processors.
    return nlohmann::json {
        { "cpu_count", static_cast<std::uint64_t>(processors > 0 ? processors : 0) },
        { "os", os.name },
        { "os_version", os.version },
        { "total_memory_mb", memory.total_mb },
        { "used_memory_mb", memory.used_mb },
    };
}

Result<nlohmann::json> read_clipboard_tool(const AppHandle& app)
{
    KESTRUNE_TRY(text, app.desktop().read_clipboard());
    // Text on the clipboard ends at its first NUL, as the system's text format does.
    if (const std::size_t nul = text.find('\0'); nul != std::string::npos)
        text.resize(nul);
    // Checked after the cut, so bytes behind the first NUL cannot make the read fail.
    if (!is_valid_utf8(text))
        return fail(std::string(CLIPBOARD_CONVERSION_ERROR));
    return nlohmann::json { { "content", std::move(text) } };
}

Result<nlohmann::json> write_clipboard_tool(const AppHandle& app, const std::string& text)
{
    KESTRUNE_TRY_VOID(app.desktop().write_clipboard(text));
    return nlohmann::json { { "status", "success" } };
}

} // namespace kestrune
