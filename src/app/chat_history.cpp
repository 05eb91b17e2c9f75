#include "app/chat_history.hpp"

#include "core/fs.hpp"
#include "core/os_error.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune {

namespace {

    Result<Instant> read_updated_at(const JsonView& v)
    {
        if (v.kind() != JsonKind::String)
            return fail(json_invalid_type(v, "an RFC 3339 formatted date and time string"));
        return parse_rfc3339(v.string());
    }

    const RecordReader<ChatHistory>& history_reader()
    {
        static const RecordReader<ChatHistory> reader
            = RecordReader<ChatHistory>("ChatHistory")
                  .field("id", &ChatHistory::id)
                  .field("title", &ChatHistory::title)
                  .field("messages", &ChatHistory::messages)
                  .field("updated_at", &ChatHistory::updated_at, read_updated_at);
        return reader;
    }

    // The id names the file; anything that could reach outside the folder or name no file is refused.
    Status check_id(std::string_view id)
    {
        if (!is_plain_file_name(id))
            return fail("Invalid chat history id: it must be a plain file name");
        return {};
    }

    std::filesystem::path history_file(const std::filesystem::path& dir, std::string_view id)
    {
        return dir / (std::string(id) + ".json");
    }

} // namespace

Result<std::filesystem::path> histories_dir(const AppHandle& app)
{
    auto data = app.app_data_dir();
    if (!data)
        return fail("Failed to get data dir: " + data.error());
    std::filesystem::path dir = *data / std::string(HISTORIES_DIR_NAME);
    struct stat st { };
    if (::stat(dir.c_str(), &st) != 0) {
        if (Status created = kestrune::create_directories(dir); !created)
            return fail(std::move(created.error()));
    }
    return dir;
}

Status save_chat_history(const AppHandle& app, const ChatHistory& history)
{
    if (Status ok = check_id(history.id); !ok)
        return ok;
    auto dir = histories_dir(app);
    if (!dir)
        return fail(std::move(dir.error()));
    return write_file_atomic(history_file(*dir, history.id), write_chat_history_text(history, JsonLayout::Indented));
}

Status delete_chat_history(const AppHandle& app, std::string_view id)
{
    if (Status ok = check_id(id); !ok)
        return ok;
    auto dir = histories_dir(app);
    if (!dir)
        return fail(std::move(dir.error()));
    const std::filesystem::path path = history_file(*dir, id);
    struct stat st { };
    if (::lstat(path.c_str(), &st) != 0)
        return {}; // nothing there (or nothing we can see): nothing to remove
    if (::unlink(path.c_str()) != 0)
        return fail(last_os_error_text());
    return {};
}

std::vector<ChatHistory> load_chat_histories(const AppHandle& app)
{
    std::vector<ChatHistory> histories;
    auto dir = histories_dir(app);
    if (!dir)
        return histories;
    std::error_code ec;
    std::filesystem::directory_iterator it(*dir, ec);
    if (ec)
        return histories;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const std::filesystem::path& path = it->path();
        if (is_atomic_write_temporary(path.filename().native()))
            continue;
        auto text = read_file_utf8(path);
        if (!text)
            continue;
        auto history = read_chat_history_text(*text);
        if (!history)
            continue;
        histories.push_back(std::move(*history));
    }
    std::stable_sort(histories.begin(), histories.end(),
        [](const ChatHistory& a, const ChatHistory& b) { return a.updated_at > b.updated_at; });
    return histories;
}

Result<ChatHistory> read_chat_history(const JsonView& value)
{
    return history_reader().read(value);
}

Result<ChatHistory> read_chat_history_text(std::string_view text)
{
    return history_reader().read_text(text);
}

void write_chat_history(JsonWriter& writer, const ChatHistory& history)
{
    writer.begin_object()
        .member("id", history.id)
        .member("title", history.title)
        .member("messages", history.messages)
        .member("updated_at", format_rfc3339_local(history.updated_at))
        .end_object();
}

std::string write_chat_history_text(const ChatHistory& history, JsonLayout layout)
{
    JsonWriter writer(layout);
    write_chat_history(writer, history);
    return writer.take();
}

std::string write_chat_histories_text(const std::vector<ChatHistory>& histories)
{
    JsonWriter writer(JsonLayout::Compact);
    writer.write(histories);
    return writer.take();
}

} // namespace kestrune
