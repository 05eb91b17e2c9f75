#include "app/chat_history.hpp"

#include "core/fs.hpp"
#include "core/os_error.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <optional>
#include <sys/stat.h>
#include <thread>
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

    // The files of the folder, in the order the listing gives them; temporaries of an interrupted save are left out.
    std::vector<std::filesystem::path> history_files(const std::filesystem::path& dir)
    {
        std::vector<std::filesystem::path> files;
        std::error_code ec;
        std::filesystem::directory_iterator it(dir, ec);
        if (ec)
            return files;
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec)
                break;
            if (!is_atomic_write_temporary(it->path().filename().native()))
                files.push_back(it->path());
        }
        return files;
    }

    // Files below this many are read on the calling thread: starting threads would cost more than it saves.
    constexpr std::size_t FILES_PER_THREAD = 16;
    constexpr unsigned MAX_READ_THREADS = 8;

    // Reads every file of the folder as one conversation and keeps keep(conversation) of those that read, newest
    // updated_at first, equal instants in listing order. Unreadable files are skipped silently. The files are
    // independent, so several are read at once; each worker holds one file's text at a time, which bounds the
    // memory by the results, not by the size of the history.
    template <class T, class Keep> std::vector<T> read_histories_folder(const AppHandle& app, Keep keep)
    {
        std::vector<T> kept;
        auto dir = histories_dir(app);
        if (!dir)
            return kept;
        const std::vector<std::filesystem::path> files = history_files(*dir);
        std::vector<std::optional<T>> results(files.size());
        std::atomic<std::size_t> next { 0 };
        auto work = [&] {
            for (std::size_t i = next++; i < files.size(); i = next++) {
                try {
                    auto text = read_file_utf8(files[i]);
                    if (!text)
                        continue;
                    auto history = read_chat_history_text(*text);
                    if (history)
                        results[i] = keep(std::move(*history));
                } catch (const std::exception&) {
                    // Out of memory on one huge file: skipped like any file that cannot be read.
                }
            }
        };
        const unsigned cores = std::max(1u, std::min(std::thread::hardware_concurrency(), MAX_READ_THREADS));
        const auto helpers
            = static_cast<unsigned>(std::min<std::size_t>(cores, files.size() / FILES_PER_THREAD + 1)) - 1;
        std::vector<std::thread> threads;
        threads.reserve(helpers);
        try {
            for (unsigned t = 0; t < helpers; ++t)
                threads.emplace_back(work);
        } catch (const std::system_error&) {
            // No thread to be had: the calling thread reads the rest alone.
        }
        work();
        for (std::thread& thread : threads)
            thread.join();

        kept.reserve(files.size());
        for (std::optional<T>& result : results)
            if (result)
                kept.push_back(std::move(*result));
        std::stable_sort(kept.begin(), kept.end(), [](const T& a, const T& b) { return a.updated_at > b.updated_at; });
        return kept;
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
        KESTRUNE_TRY_VOID(kestrune::create_directories(dir));
    }
    return dir;
}

Status save_chat_history(const AppHandle& app, const ChatHistory& history)
{
    KESTRUNE_TRY_VOID(check_id(history.id));
    KESTRUNE_TRY(dir, histories_dir(app));
    return write_file_atomic(history_file(dir, history.id), write_chat_history_text(history, JsonLayout::Indented));
}

Status delete_chat_history(const AppHandle& app, std::string_view id)
{
    KESTRUNE_TRY_VOID(check_id(id));
    KESTRUNE_TRY(dir, histories_dir(app));
    const std::filesystem::path path = history_file(dir, id);
    struct stat st { };
    if (::lstat(path.c_str(), &st) != 0)
        return {}; // nothing there (or nothing we can see): nothing to remove
    if (::unlink(path.c_str()) != 0)
        return fail(last_os_error_text());
    return {};
}

std::vector<ChatHistory> load_chat_histories(const AppHandle& app)
{
    return read_histories_folder<ChatHistory>(app, [](ChatHistory&& history) { return std::move(history); });
}

std::vector<ChatHistorySummary> list_chat_histories(const AppHandle& app)
{
    return read_histories_folder<ChatHistorySummary>(app, [](ChatHistory&& history) {
        return ChatHistorySummary { std::move(history.id), std::move(history.title), history.updated_at };
    });
}

Result<ChatHistory> load_chat_history(const AppHandle& app, std::string_view id)
{
    KESTRUNE_TRY_VOID(check_id(id));
    KESTRUNE_TRY(dir, histories_dir(app));
    if (auto text = read_file_utf8(history_file(dir, id))) {
        if (auto history = read_chat_history_text(*text); history && history->id == id)
            return std::move(*history);
    }
    // Not under its own name: the listing shows whatever file holds it, so look where the listing looks.
    std::vector<ChatHistory> matching
        = read_histories_folder<ChatHistory>(app, [&](ChatHistory&& history) -> std::optional<ChatHistory> {
              if (history.id != id)
                  return std::nullopt;
              return std::move(history);
          });
    if (matching.empty())
        return fail("Chat history not found: " + std::string(id));
    return std::move(matching.front());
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

void write_chat_history_summary(JsonWriter& writer, const ChatHistorySummary& summary)
{
    writer.begin_object()
        .member("id", summary.id)
        .member("title", summary.title)
        .member("updated_at", format_rfc3339_local(summary.updated_at))
        .end_object();
}

std::string write_chat_history_summaries_text(const std::vector<ChatHistorySummary>& summaries)
{
    JsonWriter writer(JsonLayout::Compact);
    writer.write(summaries);
    return writer.take();
}

std::string write_chat_histories_text(const std::vector<ChatHistory>& histories)
{
    JsonWriter writer(JsonLayout::Compact);
    writer.write(histories);
    return writer.take();
}

} // namespace kestrune
