// Knowledge-base index: load, write and search, each next to an anchor measured in the same run, interleaved
// with it (the machine is shared, so a figure and its anchor see the same load), medians of the repetitions:
//   load    vs mapping the file and touching every page, and vs reading its bytes (warm page cache); each
//           measurement in a fresh process, so the peak and retained memory are the load's own
//   write   the formatting vs nlohmann's dump of the same entries (32-bit floats, so the same digits)
//   search  top five over 100k x 768 on one thread vs the memory floor: a streaming sum of the same floats;
//           FAISS IndexFlatIP (bench/faiss_flat_ip.py, Debian's python3-faiss) beside it when present
//
// Usage: knowledge_index_bench [entries...]   (default: 1000 10000 50000; dimensions 768)
//        knowledge_index_bench --search       (the search alone)
//        knowledge_index_bench --smoke        (one small index and a small search, to check the program runs)
// Environment: KESTRUNE_BENCH_DIR (where the generated files go, default the system's temporary folder),
//              KESTRUNE_PYTHON (default /usr/bin/python3).

#include "bench_measure.hpp"
#include "core/fs.hpp"
#include "knowledge/index_file.hpp"
#include "knowledge/knowledge_base.hpp"
#include "knowledge/rag_index.hpp"

#include "core/json_value.hpp"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace kestrune;
using namespace kestrune::bench;

namespace {

constexpr std::size_t DIMENSIONS = 768;
constexpr std::size_t SEARCH_ENTRIES = 100'000;

// nlohmann's JSON with 32-bit floats, so that its dump writes the same shortest digits as the index file.
using FloatJson = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t, std::uint64_t, float>;

double time_of(const std::function<void()>& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return seconds_since(start);
}

// One line of the result tables: a figure, its anchor and their ratio (figure / anchor; lower is better).
void print_row(const std::string& figure, double figure_ms, const std::string& anchor, double anchor_ms,
    const std::string& goal = "")
{
    std::printf("  %-34s %10.2f ms   %-30s %10.2f ms   %6.2fx  %s\n", figure.c_str(), figure_ms, anchor.c_str(),
        anchor_ms, figure_ms / anchor_ms, goal.c_str());
}

void print_header()
{
    std::printf("  %-34s %13s   %-30s %13s   %7s  %s\n", "figure", "median", "anchor", "median", "ratio", "goal");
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

FloatJson to_json(const RagIndex& index)
{
    FloatJson entries = FloatJson::array();
    for (std::size_t i = 0; i < index.size(); ++i) {
        FloatJson entry = FloatJson::object();
        entry["vector"] = index.vector(i);
        entry["text"] = std::string(index.text(i));
        entry["source"] = index.source(i);
        entry["mtime"] = index.mtime(i);
        entries.push_back(std::move(entry));
    }
    return entries;
}

struct FaissResult {
    double best = -1;
    double median = -1;
};

FaissResult faiss_search(std::size_t entries, int repetitions)
{
    const char* python = std::getenv("KESTRUNE_PYTHON");
    // From the source tree: a shared compiler cache may compile this file under a relative name.
    const std::filesystem::path script = std::filesystem::path(KESTRUNE_SOURCE_DIR) / "bench" / "faiss_flat_ip.py";
    const std::string command = std::string(python ? python : "/usr/bin/python3") + " '" + script.string() + "' "
        + std::to_string(entries) + " " + std::to_string(DIMENSIONS) + " " + std::to_string(repetitions)
        + " 2>/dev/null";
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

// Runs this program again as "--measure read|map|load FILE" and reads what it reports.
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

// Maps the file and reads one byte of every page: what it costs to bring the bytes into the process at all.
std::size_t map_and_touch(const std::filesystem::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st { };
    ::fstat(fd, &st);
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        return 0;
    const auto* bytes = static_cast<const volatile unsigned char*>(map);
    unsigned sum = 0;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (std::size_t at = 0; at < size; at += page)
        sum += bytes[at];
    ::munmap(map, size);
    return size + (sum & 0); // the sum only keeps the reads
}

// The child's side: one read, map or load, with the time, the growth of the peak and of the resident size.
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
    } else if (what == "map") {
        bytes = map_and_touch(file);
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

void bench_size(const std::filesystem::path& dir, std::size_t entries, int repetitions)
{
    const std::filesystem::path file = dir / ("bench_rag_index_" + std::to_string(entries) + ".json");
    const double mib = 1024.0 * 1024.0;

    // Write: the formatting alone against nlohmann's dump of the same entries, alternated; then the whole atomic
    // replacement (formatting, writing, fsync, rename) once per repetition.
    std::vector<double> format_times;
    std::vector<double> dump_times;
    std::vector<double> write_times;
    {
        const auto index = generate_index(entries, DIMENSIONS, true);
        const FloatJson json = to_json(*index);
        std::size_t bytes = 0;
        const FileSink count = [&bytes](std::string_view piece) -> Status {
            bytes += piece.size();
            return {};
        };
        std::size_t dumped = 0;
        for (int i = 0; i < repetitions; ++i) {
            format_times.push_back(time_of([&] { (void)write_index(*index, count); }));
            dump_times.push_back(time_of([&] { dumped += json.dump().size(); }));
            write_times.push_back(time_of([&] {
                if (!write_index_file(file, *index))
                    std::fprintf(stderr, "write failed\n");
            }));
        }
        if (dumped == 0 || bytes == 0)
            std::fprintf(stderr, "nothing was written\n");
    }
    const auto file_bytes = std::filesystem::file_size(file);

    // Load against mapping and against reading the bytes, each in a fresh process, alternated so that all three
    // see the same warm page cache and the same load on the machine.
    (void)read_file_bytes(file);
    std::vector<double> map_times;
    std::vector<double> read_times;
    std::vector<double> load_times;
    std::vector<double> peaks;
    std::vector<double> retained;
    Measured load {};
    for (int i = 0; i < repetitions; ++i) {
        map_times.push_back(measure_in_child("map", file).seconds);
        read_times.push_back(measure_in_child("read", file).seconds);
        load = measure_in_child("load", file);
        load_times.push_back(load.seconds);
        peaks.push_back(static_cast<double>(load.peak_kib) * 1024.0);
        retained.push_back(static_cast<double>(load.retained_kib) * 1024.0);
    }
    std::filesystem::remove(file);

    const double file_size = static_cast<double>(file_bytes);
    std::printf("\nindex of %zu entries x %zu dimensions: file %.1f MiB, loaded index %.1f MiB (%zu entries), "
                "%d repetitions\n",
        entries, DIMENSIONS, file_size / mib, static_cast<double>(load.memory_bytes) / mib, load.entries, repetitions);
    print_header();
    const double load_ms = median(load_times) * 1e3;
    print_row("load", load_ms, "mmap + touch of the file", median(map_times) * 1e3);
    print_row("load", load_ms, "reading the file's bytes", median(read_times) * 1e3);
    print_row("write: formatting", median(format_times) * 1e3, "nlohmann dump, same entries", median(dump_times) * 1e3);
    std::printf("  %-34s %10.2f ms   (atomic replacement: format, write, fsync, rename)\n", "write: whole file",
        median(write_times) * 1e3);
    std::printf("  %-34s %10.1f MiB  retained %.1f MiB; retained / file %.2f  (goal <= 0.5)\n", "memory of load: peak",
        median(peaks) / mib, median(retained) / mib, median(retained) / file_size);
    std::fflush(stdout);
}

using Quad = float __attribute__((vector_size(4 * sizeof(float))));

// The memory floor of a search: every float read once, front to back, into sums too few to bound the loop.
float streaming_sum(const float* values, std::size_t count)
{
    Quad acc[4] = {};
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16)
        for (std::size_t j = 0; j < 4; ++j) {
            Quad v;
            std::memcpy(&v, values + i + 4 * j, sizeof v);
            acc[j] = acc[j] + v;
        }
    float sum = 0;
    for (; i < count; ++i)
        sum = sum + values[i];
    for (const Quad& q : acc)
        sum = sum + q[0] + q[1] + q[2] + q[3];
    return sum;
}

void bench_search(std::size_t entries, int repetitions)
{
    const auto index = generate_index(entries, DIMENSIONS, false);
    // The same floats in one array of the same size: reading them is what a search cannot do without.
    std::vector<float> floats(entries * DIMENSIONS);
    for (std::size_t i = 0; i < entries; ++i)
        index->copy_vector(i, floats.data() + i * DIMENSIONS);
    std::mt19937 random(99);
    const std::vector<float> query = random_vector(random, DIMENSIONS);
    (void)search_index(*index, query); // warm-up
    volatile float sink = streaming_sum(floats.data(), floats.size());
    std::vector<double> search_times;
    std::vector<double> floor_times;
    for (int i = 0; i < repetitions; ++i) {
        search_times.push_back(time_of([&] {
            const nlohmann::json hits = search_index(*index, query);
            if (hits.size() != std::min<std::size_t>(5, entries))
                std::fprintf(stderr, "unexpected hit count\n");
        }));
        floor_times.push_back(time_of([&] { sink = streaming_sum(floats.data(), floats.size()); }));
    }
    (void)sink;
    std::printf("\nsearch, top five over %zu x %zu, one thread, %d repetitions\n", entries, DIMENSIONS, repetitions);
    print_header();
    const double search_ms = median(search_times) * 1e3;
    print_row("search", search_ms, "memory floor (streaming sum)", median(floor_times) * 1e3, "(goal <= 1.2x)");
    const FaissResult faiss = faiss_search(entries, repetitions);
    if (faiss.median > 0)
        print_row("search", search_ms, "FAISS IndexFlatIP (other process)", faiss.median * 1e3);
    else
        std::printf("  (FAISS not available)\n");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    self_path = std::filesystem::canonical("/proc/self/exe").string();
    if (argc == 4 && std::string(argv[1]) == "--measure")
        return measure(argv[2], argv[3]);
    std::vector<std::size_t> sizes;
    std::size_t search_entries = SEARCH_ENTRIES;
    bool smoke = false;
    if (argc == 2 && std::string(argv[1]) == "--smoke") {
        smoke = true;
        sizes = { 300 };
        search_entries = 2'000;
    } else if (argc == 2 && std::string(argv[1]) == "--search") {
        bench_search(search_entries, 31);
        return 0;
    } else {
        for (int i = 1; i < argc; ++i)
            sizes.push_back(static_cast<std::size_t>(std::strtoull(argv[i], nullptr, 10)));
    }
    if (sizes.empty())
        sizes = { 1'000, 10'000, 50'000 };
    const char* dir_env = std::getenv("KESTRUNE_BENCH_DIR");
    const std::filesystem::path dir = dir_env ? std::filesystem::path(dir_env) : std::filesystem::temp_directory_path();
    for (std::size_t entries : sizes)
        bench_size(dir, entries, smoke ? 2 : (entries >= 50'000 ? 5 : 9));
    bench_search(search_entries, smoke ? 3 : 31);
    return 0;
}
