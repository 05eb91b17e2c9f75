/*
 * Hands a path or URL to the desktop's opener and waits for its verdict. The text goes to the
 * program as a single argument without a shell, so blanks and shell characters in it have no
 * special meaning. Success means that the opener exited with code 0.
 */
#include "tools/open_path_tools.hpp"

#include "core/os_error.hpp"

#include "core/json_value.hpp"
#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

// POSIX leaves this declaration to the program; it passes the current environment to the child.
extern char** environ;

namespace kestrune {

namespace {

    constexpr const char* OPENER = "xdg-open";
    constexpr const char* OPEN_FAILED = "Failed to open path";

} // namespace

nlohmann::json open_path_tool_definitions()
{
    return nlohmann::json::array({
        { { "name", "open_path" }, { "description", "Open a file, folder, or URL with the system default application" },
            { "input_schema",
                { { "type", "object" },
                    { "properties",
                        { { "path",
                            { { "type", "string" }, { "description", "Full path to file/folder or a URL" } } } } },
                    { "required", nlohmann::json::array({ "path" }) } } } },
    });
}

Result<nlohmann::json> open_path_tool(const std::string& path)
{
    // The explicit length 4 keeps the NUL in the set; a NUL in path would cut the argument short.
    if (path.find_first_of(std::string_view("\"\r\n\0", 4)) != std::string::npos)
        return fail(OPEN_FAILED);

    // The opener reads a leading "-" as an option ("--version" would even end with success without opening
    // anything); "./" keeps such a relative path naming the same file.
    std::string operand = path.starts_with('-') ? "./" + path : path;
    std::string program(OPENER);
    char* argv[] = { program.data(), operand.data(), nullptr };
    pid_t child = 0;
    // posix_spawnp returns its error number instead of setting errno.
    if (const int error = ::posix_spawnp(&child, OPENER, nullptr, nullptr, argv, environ); error != 0)
        return fail(os_error_text(error));

    int status = 0;
    // Blocks until the opener exits and reaps it; a signal merely restarts the wait.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return fail(last_os_error_text());
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return nlohmann::json { { "status", "success" } };
    return fail(OPEN_FAILED);
}

} // namespace kestrune
