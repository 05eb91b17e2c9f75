#include "tools/file_tools.hpp"

#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "core/utf8.hpp"

#include "core/json_value.hpp"
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

namespace kestrune {

namespace {

    nlohmann::json path_schema()
    {
        return { { "type", "object" }, { "properties", { { "path", { { "type", "string" } } } } },
            { "required", nlohmann::json::array({ "path" }) } };
    }

    struct DirCloser {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };

    // Reads a whole file, at most MAX_READ_FILE_BYTES of it. The open does not wait for a writer of a named
    // pipe (one without a writer reads as empty), so a model naming a pipe cannot stall the agent run.
    Result<std::string> read_limited(const std::string& path)
    {
        struct stat st { };
        KESTRUNE_TRY(fd, open_file_to_read(path, st, O_NONBLOCK));
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags >= 0)
            (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);

        std::string out;
        if (S_ISREG(st.st_mode) && st.st_size > 0)
            out.reserve(std::min(static_cast<std::size_t>(st.st_size), MAX_READ_FILE_BYTES + 1));
        KESTRUNE_TRY_VOID(read_all(fd.get(), out, MAX_READ_FILE_BYTES));
        if (out.size() > MAX_READ_FILE_BYTES)
            return fail("the file is larger than " + std::to_string(MAX_READ_FILE_BYTES >> 20) + " MiB");
        return out;
    }

} // namespace

nlohmann::json file_tool_definitions()
{
    return nlohmann::json::array({
        { { "name", "list_directory" }, { "description", "List files and directories in a given path" },
            { "input_schema", path_schema() } },
        { { "name", "read_file" }, { "description", "Read the content of a specific file" },
            { "input_schema", path_schema() } },
    });
}

Result<nlohmann::json> list_directory_tool(const std::string& path)
{
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir)
        return fail("Failed to read directory: " + last_os_error_text());

    nlohmann::json entries = nlohmann::json::array();
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry)
            break; // the end, or an entry that cannot be read: what was listed so far stands
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        // Asked of the opened folder itself, so the answer concerns this entry even if the path is renamed
        // meanwhile; stat (not lstat) so a link to a folder counts as a folder.
        struct stat st { };
        const bool is_dir = ::fstatat(::dirfd(dir.get()), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        entries.push_back({ { "name", utf8_lossy(name) }, { "type", is_dir ? "directory" : "file" } });
    }
    return entries;
}

Result<nlohmann::json> read_file_tool(const std::string& path)
{
    auto bytes = read_limited(path);
    if (!bytes)
        return fail("Failed to read file: " + bytes.error());
    if (!is_valid_utf8(*bytes))
        return fail("Failed to read file: stream did not contain valid UTF-8");
    return nlohmann::json { { "content", std::move(*bytes) } };
}

} // namespace kestrune
