// Stored conversations: how long the conversation list takes to come out of a folder of conversations, and the
// peak memory it needs, next to the anchor measured in the same run: reading every file and parsing it with
// nlohmann::json (the plain cost of the bytes as JSON in C++, warm page cache).
//
//   full list   get_chat_histories' body: every conversation with its messages, as one compact JSON text
//   summaries   what the sidebar needs (id, title, updated_at) of every conversation, as one compact JSON text
//   open one    one conversation with its messages, as the page asks for it when the user opens it
//
// Usage: chat_history_bench [count:kilobytes ...]   (default: 3000:20 3000:200, i.e. 60 MB and 600 MB)
//        chat_history_bench --smoke               (a small folder, to check the program runs)
// Environment: KESTRUNE_BENCH_DIR (where the generated folders go, default the system's temporary folder).

#include "app/chat_history.hpp"
#include "bench_measure.hpp"
#include "core/fs.hpp"

#include "core/json_value.hpp"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <random>
#include <string>
#include <vector>

using namespace kestrune;
using namespace kestrune::bench;

namespace {

struct Run {
    double seconds = 1e300; // best of the repetitions
    double peak_mib = 0; // peak resident size above the size before the run, of the last repetition
};

Run measure(int repetitions, const std::function<void()>& f)
{
    Run run;
    for (int i = 0; i < repetitions; ++i) {
        ::malloc_trim(0); // what earlier runs freed must not be counted as already resident
        reset_peak();
        const long before = status_kib("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        f();
        run.seconds = std::min(run.seconds, seconds_since(start));
        run.peak_mib = static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
    }
    return run;
}

// An answer-like Markdown text of about `bytes` bytes: words with some non-ASCII, quotes, line breaks and a list.
std::string message_text(std::size_t bytes, std::mt19937& random)
{
    static const char* WORDS[] = { "the", "research", "of", "documents", "résumé", "knowledge", "**source**", "search",
        "model", "analysis", "漢字", "report", "\"quoted\"", "\n\n- item", "[link](https://example.org/a)", "data" };
    std::string text;
    while (text.size() < bytes) {
        text += WORDS[random() % 16];
        text += ' ';
    }
    return text;
}

// `count` conversations of about `kib` KiB each, stored through the app's own writer; kept between runs when the
// folder already holds them.
AppHandle make_folder(const std::filesystem::path& root, std::size_t count, std::size_t kib)
{
    const std::filesystem::path data
        = root / ("kestrune-chat-bench-" + std::to_string(count) + "x" + std::to_string(kib));
    AppHandle app(AppFolders { data, root / "cache" }, std::make_shared<StateRegistry>(), nullptr, nullptr);
    const std::filesystem::path dir = data / "histories";
    std::error_code ec;
    std::size_t present = 0;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++present;
    if (present == count)
        return app;
    std::filesystem::remove_all(dir, ec);
    std::mt19937 random(static_cast<std::mt19937::result_type>(count * 31 + kib));
    const std::int64_t base = 1'750'000'000;
    for (std::size_t i = 0; i < count; ++i) {
        ChatHistory history;
        char id[64];
        std::snprintf(id, sizeof id, "%08zx-0000-4000-8000-%012zx", i * 2654435761u % 0xffffffffu, i);
        history.id = id;
        history.title = "Conversation " + std::to_string(i);
        // Eight exchanges: short questions, long answers.
        for (int m = 0; m < 8; ++m) {
            history.messages.push_back({ "user", message_text(kib * 1000 / 44, random), {}, {} });
            history.messages.push_back({ "assistant", message_text(kib * 1000 / 10, random), {}, {} });
        }
        history.updated_at = Instant { base + static_cast<std::int64_t>(random() % 10'000'000), 123'000'000 };
        if (Status saved = save_chat_history(app, history); !saved) {
            std::fprintf(stderr, "chat_history_bench: %s\n", saved.error().c_str());
            std::exit(1);
        }
    }
    return app;
}

std::uintmax_t folder_bytes(const std::filesystem::path& dir)
{
    std::uintmax_t total = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        total += entry.file_size();
    return total;
}

void bench_folder(const std::filesystem::path& root, std::size_t count, std::size_t kib, int repetitions)
{
    const AppHandle app = make_folder(root, count, kib);
    const std::filesystem::path dir = *histories_dir(app);
    const double mb = static_cast<double>(folder_bytes(dir)) / 1e6;
    std::printf("\n%zu conversations of ~%zu KB: %.1f MB in %s\n", count, kib, mb, dir.c_str());

    std::size_t parsed = 0;
    const Run anchor = measure(repetitions, [&] {
        parsed = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            auto bytes = read_file_bytes(entry.path());
            if (bytes && nlohmann::json::parse(*bytes, nullptr, false).is_object())
                ++parsed;
        }
    });
    std::printf("  anchor: read + nlohmann parse  %8.1f ms  (%zu files, peak +%.0f MiB)\n", anchor.seconds * 1e3,
        parsed, anchor.peak_mib);

    std::size_t listed = 0;
    std::size_t list_size = 0;
    const Run list = measure(repetitions, [&] {
        const auto summaries = list_chat_histories(app);
        listed = summaries.size();
        list_size = write_chat_history_summaries_text(summaries).size();
    });
    std::printf(
        "  summaries (the sidebar's list) %8.1f ms  = %5.2fx anchor  reply %.2f MB, peak +%.0f MiB, %zu listed\n",
        list.seconds * 1e3, list.seconds / anchor.seconds, static_cast<double>(list_size) / 1e6, list.peak_mib, listed);

    const std::string newest = list_chat_histories(app).front().id;
    std::size_t open_size = 0;
    const Run open = measure(repetitions,
        [&] { open_size = write_chat_history_text(*load_chat_history(app, newest), JsonLayout::Compact).size(); });
    std::printf("  open one conversation          %8.2f ms  reply %.0f KB\n", open.seconds * 1e3,
        static_cast<double>(open_size) / 1e3);

    std::size_t full_size = 0;
    const Run full
        = measure(repetitions, [&] { full_size = write_chat_histories_text(load_chat_histories(app)).size(); });
    std::printf("  full list (get_chat_histories) %8.1f ms  = %5.2fx anchor  reply %.1f MB, peak +%.0f MiB\n",
        full.seconds * 1e3, full.seconds / anchor.seconds, static_cast<double>(full_size) / 1e6, full.peak_mib);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::pair<std::size_t, std::size_t>> folders;
    int repetitions = 3;
    if (argc == 2 && std::string(argv[1]) == "--smoke") {
        folders = { { 50, 20 } };
        repetitions = 1;
    } else {
        for (int i = 1; i < argc; ++i) {
            char* end = nullptr;
            const std::size_t count = std::strtoull(argv[i], &end, 10);
            const std::size_t kib = (end && *end == ':') ? std::strtoull(end + 1, nullptr, 10) : 20;
            folders.emplace_back(count, kib);
        }
    }
    if (folders.empty())
        folders = { { 3000, 20 }, { 3000, 200 } };
    const char* dir_env = std::getenv("KESTRUNE_BENCH_DIR");
    const std::filesystem::path root
        = dir_env ? std::filesystem::path(dir_env) : std::filesystem::temp_directory_path();
    for (const auto& [count, kib] : folders)
        bench_folder(root, count, kib, repetitions);
    return 0;
}
