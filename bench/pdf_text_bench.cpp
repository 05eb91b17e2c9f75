// PDF text throughput of extract_pdf_text next to the pdftotext command on the same files, in one run.
// Files: the paths in KESTRUNE_BENCH_PDFS (separated by ':'), else the committed PDF fixtures.
// pdftotext runs as a child process per iteration, as a caller of the tool would run it.

#include "documents/pdf_text.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Registers one benchmark per PDF for the in-process extractor and, when the tool is found on
// PATH, a second one that spawns it on the same file, so the two stand side by side in one report.
// Both rate themselves by the size of the PDF rather than of the text, which is reported as a
// separate counter. The file list and the tool path are settled in main before any benchmark runs.
extern char** environ;

namespace {

std::vector<std::string> bench_files()
{
    std::vector<std::string> files;
    if (const char* list = std::getenv("KESTRUNE_BENCH_PDFS"); list && *list) {
        std::string s(list);
        std::size_t start = 0;
        // Empty pieces are skipped: "a::b" gives "a" at 0, nothing at 2 and "b" at 3. The last
        // piece sets end to the size, so start becomes size + 1 and the loop stops.
        while (start <= s.size()) {
            auto end = s.find(':', start);
            if (end == std::string::npos)
                end = s.size();
            if (end > start)
                files.push_back(s.substr(start, end - start));
            start = end + 1;
        }
        return files;
    }
    const std::string dir = std::string(KESTRUNE_SOURCE_DIR) + "/tests/fixtures/documents/";
    return { dir + "ghostscript.pdf", dir + "libreoffice.pdf" };
}

std::string which(const char* program)
{
    const char* path = std::getenv("PATH");
    std::string s = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= s.size()) {
        auto end = s.find(':', start);
        if (end == std::string::npos)
            end = s.size();
        const std::string candidate = s.substr(start, end - start) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    // An empty result means not found, and main then registers no pdftotext benchmark.
    return {};
}

// Runs pdftotext on the file, reading its text from a pipe; returns the number of text bytes.
std::size_t run_pdftotext(const std::string& tool, const std::string& file)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child performs these actions in the order added, so the write end must become its
    // standard output before the original descriptor is closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    // argv needs mutable char pointers, so the arguments are named strings that outlive the spawn.
    // The final "-" sends the text to standard output.
    std::string a0 = tool, a1 = "-q", a2 = "-enc", a3 = "UTF-8", a4 = file, a5 = "-";
    char* argv[] = { a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), nullptr };
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::size_t total = 0;
    char buf[65536];
    // The parent's write end has to be closed by now, or read would block after the child exits
    // instead of returning 0.
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        total += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    // Waiting comes after draining the pipe, since a child with more output than the pipe holds
    // would block and never exit. Without a successful spawn there is no child to reap.
    if (rc == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    return total;
}

void bm_extract_pdf_text(benchmark::State& state, const std::string& file)
{
    const auto size = std::filesystem::file_size(file);
    std::size_t text_bytes = 0;
    for (auto _ : state) {
        auto text = kestrune::extract_pdf_text(file);
        if (!text) {
            state.SkipWithError(text.error().c_str());
            return;
        }
        text_bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
    state.counters["text_bytes"] = static_cast<double>(text_bytes);
}

void bm_pdftotext(benchmark::State& state, const std::string& tool, const std::string& file)
{
    const auto size = std::filesystem::file_size(file);
    std::size_t text_bytes = 0;
    for (auto _ : state)
        text_bytes = run_pdftotext(tool, file);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
    state.counters["text_bytes"] = static_cast<double>(text_bytes);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string tool = which("pdftotext");
    for (const auto& file : bench_files()) {
        const std::string name = std::filesystem::path(file).filename().string();
        // Wall time, because pdftotext works in a child whose CPU time this process's own clock
        // would miss; both sides use it to stay comparable.
        benchmark::RegisterBenchmark(("extract_pdf_text/" + name).c_str(), bm_extract_pdf_text, file)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        if (!tool.empty())
            benchmark::RegisterBenchmark(("pdftotext/" + name).c_str(), bm_pdftotext, tool, file)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
