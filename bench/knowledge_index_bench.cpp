// Knowledge-base index: load, write and search times and the load's peak memory, each next to a reference
// measured in the same run:
//   load   vs reading the file's bytes (read_file_bytes, warm page cache)
//   write  vs the load of the same file
//   search vs FAISS IndexFlatIP on one thread (bench/faiss_flat_ip.py, Debian's python3-faiss)
//
// Usage: knowledge_index_bench [entries...]   (default: 1000 10000 50000; dimensions 768)
//        knowledge_index_bench --smoke        (one small index and a small search, to check the program runs)
// Environment: KESTRUNE_BENCH_DIR (where the generated files go, default the system's temporary folder),
//              KESTRUNE_PYTHON (default /usr/bin/python3).

#include "core/fs.hpp"
#include "knowledge/index_file.hpp"
#include "knowledge/knowledge_base.hpp"
#include "knowledge/rag_index.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace kestrune;

namespace {

constexpr std::size_t DIMENSIONS = 768;
constexpr std::size_t SEARCH_ENTRIES = 100'000;

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best of `repetitions` runs of f.
double best_time(int repetitions, const std::function<void()>& f)
{
    double best = 1e300;
    for (int i = 0; i < repetitions; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(best, seconds_since(start));
    }
    return best;
}

long status_kib(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field))
            return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    return -1;
}

// Makes the peak resident size start again from the current one.
void reset_peak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// Chunk-like text: about a thousand characters of words, with a quote, a line break and some non-ASCII.
std::string chunk_text_for(std::size_t i, std::mt19937& random)
{
    static const char* WORDS[] = { "the", "index", "of", "documents", "résumé", "knowledge", "folder", "search",
        "model", "embedding", "漢字", "chunk", "\"quoted\"", "line\n", "vector", "similarity" };
    std::string text = "Chunk " + std::to_string(i) + ":";
    while (text.size() < 1000) {
        text += ' ';
        text += WORDS[random() % 16];
    }
    return text;
}

std::vector<float> random_vector(std::mt19937& random, std::size_t dims)
{
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> v(dims);
    for (float& x : v)
        x = normal(random);
    return v;
}

std::shared_ptr<const RagIndex> generate_index(std::size_t entries, std::size_t dims, bool with_text)
{
    std::mt19937 random(static_cast<std::mt19937::result_type>(entries));
    RagIndexBuilder builder;
    for (std::size_t i = 0; i < entries; ++i) {
        const std::vector<float> v = random_vector(random, dims);
        const std::string text = with_text ? chunk_text_for(i, random) : std::string();
        const std::string source = "/home/user/Documents/knowledge/folder " + std::to_string(i / 12) + "/report.pdf";
        builder.add(v, text, source, 1'700'000'000 + i / 12);
    }
    return builder.finish();
}

struct FaissResult {
    double best = -1;
    double median = -1;
};

FaissResult faiss_search(std::size_t entries, int repetitions)
{
    const char* python = std::getenv("KESTRUNE_PYTHON");
    const std::filesystem::path script = std::filesystem::path(__FILE__).parent_path() / "faiss_flat_ip.py";
    const std::string command = std::string(python ? python : "/usr/bin/python3") + " '" + script.string() + "' "
        + std::to_string(entries) + " " + std::to_string(DIMENSIONS) + " " + std::to_string(repetitions);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {};
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    if (::pclose(pipe) != 0)
        return {};
    try {
        const auto json = nlohmann::json::parse(output);
        return { json["best_seconds"].get<double>(), json["median_seconds"].get<double>() };
    } catch (...) {
        return {};
    }
}

struct Measured {
    double seconds = 0;
    long peak_kib = 0;
    long retained_kib = 0;
    std::size_t memory_bytes = 0;
    std::size_t entries = 0;
};

std::string self_path;

// Runs this program again as "--measure read|load FILE" and reads what it reports.
Measured measure_in_child(const std::string& what, const std::filesystem::path& file)
{
    const std::string command = "'" + self_path + "' --measure " + what + " '" + file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    Measured m;
    if (pipe == nullptr)
        return m;
    if (std::fscanf(pipe, "%lf %ld %ld %zu %zu", &m.seconds, &m.peak_kib, &m.retained_kib, &m.memory_bytes, &m.entries)
        != 5)
        std::fprintf(stderr, "measuring %s failed\n", what.c_str());
    ::pclose(pipe);
    return m;
}

// The child's side: one read or one load, with the time, the growth of the peak and of the resident size.
int measure(const std::string& what, const std::filesystem::path& file)
{
    const long before = status_kib("VmRSS:");
    reset_peak();
    const auto start = std::chrono::steady_clock::now();
    std::size_t bytes = 0;
    std::size_t entries = 0;
    std::shared_ptr<const RagIndex> index;
    std::string text;
    if (what == "read") {
        auto read = read_file_bytes(file);
        if (!read)
            return 1;
        text = std::move(*read);
        bytes = text.size();
    } else {
        auto loaded = read_index_file(file);
        if (!loaded)
            return 1;
        index = *loaded;
        bytes = index->memory_bytes();
        entries = index->size();
    }
    const double seconds = seconds_since(start);
    std::printf("%.9f %ld %ld %zu %zu\n", seconds, status_kib("VmHWM:") - before, status_kib("VmRSS:") - before, bytes,
        entries);
    return 0;
}

double search_once(const RagIndex& index, const std::vector<float>& query)
{
    const auto start = std::chrono::steady_clock::now();
    const nlohmann::json hits = search_index(index, query);
    const double t = seconds_since(start);
    if (hits.size() != std::min<std::size_t>(5, index.size()))
        std::fprintf(stderr, "unexpected hit count\n");
    return t;
}

double best_search(const RagIndex& index, int repetitions)
{
    std::mt19937 random(99);
    const std::vector<float> query = random_vector(random, DIMENSIONS);
    search_once(index, query); // warm-up
    double best = 1e300;
    for (int i = 0; i < repetitions; ++i)
        best = std::min(best, search_once(index, query));
    return best;
}

void bench_size(const std::filesystem::path& dir, std::size_t entries)
{
    const std::filesystem::path file = dir / ("bench_rag_index_" + std::to_string(entries) + ".json");
    const int repetitions = entries >= 50'000 ? 3 : 5;

    // Write: the whole atomic replacement (formatting, writing, fsync, rename), and the formatting alone.
    double write_seconds = 0;
    double format_seconds = 0;
    double unsynced_seconds = 0;
    {
        const auto index = generate_index(entries, DIMENSIONS, true);
        write_seconds = best_time(repetitions, [&] {
            if (!write_index_file(file, *index))
                std::fprintf(stderr, "write failed\n");
        });
        std::size_t bytes = 0;
        const FileSink count = [&bytes](std::string_view piece) -> Status {
            bytes += piece.size();
            return {};
        };
        format_seconds = best_time(repetitions, [&] { (void)write_index(*index, count); });
        // Formatting and writing into the page cache, without waiting for the disk.
        const auto unsynced = file.string() + ".unsynced";
        unsynced_seconds = best_time(repetitions, [&] {
            const int fd = ::open(unsynced.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            const FileSink to_file = [fd](std::string_view piece) -> Status {
                if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size()))
                    return fail("short write");
                return {};
            };
            (void)write_index(*index, to_file);
            ::close(fd);
        });
        std::filesystem::remove(unsynced);
    }
    const auto file_bytes = std::filesystem::file_size(file);

    // Load against reading the bytes, each in a fresh process (so that memory freed earlier is not reused and
    // the peak is the load's own), alternated so both see the same warm page cache.
    (void)read_file_bytes(file);
    double read_seconds = 1e300;
    double load_seconds = 1e300;
    Measured load {};
    for (int i = 0; i < repetitions; ++i) {
        const Measured read = measure_in_child("read", file);
        read_seconds = std::min(read_seconds, read.seconds);
        const Measured loaded = measure_in_child("load", file);
        if (loaded.seconds < load_seconds)
            load = loaded;
        load_seconds = std::min(load_seconds, loaded.seconds);
    }
    const long peak_kib = load.peak_kib;
    const long retained_kib = load.retained_kib;
    const std::size_t loaded_bytes = load.memory_bytes;
    const std::size_t loaded_entries = load.entries;

    double search_seconds = 0;
    {
        auto index = read_index_file(file);
        search_seconds = best_search(**index, 20);
    }
    const FaissResult faiss = faiss_search(entries, 20);
    std::filesystem::remove(file);

    const double mib = 1024.0 * 1024.0;
    std::printf("\n%zu entries x %zu dimensions: file %.1f MiB, loaded index %.1f MiB (%zu entries)\n", entries,
        DIMENSIONS, static_cast<double>(file_bytes) / mib, static_cast<double>(loaded_bytes) / mib, loaded_entries);
    std::printf("  load    %9.2f ms   read bytes %9.2f ms   ratio %.2f  (goal <= 2)\n", load_seconds * 1e3,
        read_seconds * 1e3, load_seconds / read_seconds);
    std::printf("  memory  peak +%.1f MiB, retained +%.1f MiB; peak / loaded index %.2f  (goal <= 1.3)\n",
        static_cast<double>(peak_kib) / 1024.0, static_cast<double>(retained_kib) / 1024.0,
        static_cast<double>(peak_kib) * 1024.0 / static_cast<double>(loaded_bytes));
    std::printf("  write   %9.2f ms   load %9.2f ms   ratio %.2f  (goal <= 2)\n", write_seconds * 1e3,
        load_seconds * 1e3, write_seconds / load_seconds);
    std::printf("          (formatting alone %.2f ms; formatting and writing without fsync %.2f ms)\n",
        format_seconds * 1e3, unsynced_seconds * 1e3);
    if (faiss.best > 0)
        std::printf("  search  %9.3f ms   FAISS IndexFlatIP %9.3f ms   ratio %.2f\n", search_seconds * 1e3,
            faiss.best * 1e3, search_seconds / faiss.best);
    else
        std::printf("  search  %9.3f ms   FAISS not available\n", search_seconds * 1e3);
    std::fflush(stdout);
}

void bench_search_goal(std::size_t entries)
{
    const auto index = generate_index(entries, DIMENSIONS, false);
    const double ours = best_search(*index, 30);
    const FaissResult faiss = faiss_search(entries, 30);
    std::printf("\nsearch over %zu x %zu (one query, one thread)\n", entries, DIMENSIONS);
    if (faiss.best > 0)
        std::printf("  ours %9.3f ms   FAISS IndexFlatIP %9.3f ms (median %.3f)   ratio %.2f  (goal <= 1.2)\n",
            ours * 1e3, faiss.best * 1e3, faiss.median * 1e3, ours / faiss.best);
    else
        std::printf("  ours %9.3f ms   FAISS not available\n", ours * 1e3);
}

} // namespace

int main(int argc, char** argv)
{
    self_path = std::filesystem::canonical("/proc/self/exe").string();
    if (argc == 4 && std::string(argv[1]) == "--measure")
        return measure(argv[2], argv[3]);
    std::vector<std::size_t> sizes;
    std::size_t search_entries = SEARCH_ENTRIES;
    if (argc == 2 && std::string(argv[1]) == "--smoke") {
        sizes = { 300 };
        search_entries = 2'000;
    } else {
        for (int i = 1; i < argc; ++i)
            sizes.push_back(static_cast<std::size_t>(std::strtoull(argv[i], nullptr, 10)));
    }
    if (sizes.empty())
        sizes = { 1'000, 10'000, 50'000 };
    const char* dir_env = std::getenv("KESTRUNE_BENCH_DIR");
    const std::filesystem::path dir = dir_env ? std::filesystem::path(dir_env) : std::filesystem::temp_directory_path();
    for (std::size_t entries : sizes)
        bench_size(dir, entries);
    bench_search_goal(search_entries);
    return 0;
}
