// Times the folder archive tool against Info-ZIP's `zip -r -6` on the same folder, in the same run.
// The folder comes from KESTRUNE_ZIP_BENCH_SOURCE (see zip_folder_compare.sh, which makes one); the archives
// go next to it and are removed afterwards.

#include "tools/archive_tools.hpp"

#include "core/json_value.hpp"
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

std::string bench_source()
{
    const char* source = std::getenv("KESTRUNE_ZIP_BENCH_SOURCE");
    return source ? source : "";
}

std::filesystem::path archive_path(const char* name)
{
    return std::filesystem::path(bench_source()).parent_path() / name;
}

void BM_ZipFolderTool(benchmark::State& state)
{
    const std::string source = bench_source();
    if (source.empty()) {
        state.SkipWithError("set KESTRUNE_ZIP_BENCH_SOURCE to a folder");
        return;
    }
    const auto output = archive_path("kestrune-bench.zip");
    for (auto _ : state) {
        auto result = kestrune::zip_folder_tool(source, output.string());
        if (!result) {
            state.SkipWithError(result.error().c_str());
            break;
        }
    }
    state.counters["archive_MiB"] = static_cast<double>(std::filesystem::file_size(output)) / 1048576.0;
    std::filesystem::remove(output);
}

void BM_InfoZip(benchmark::State& state)
{
    const std::string source = bench_source();
    if (source.empty()) {
        state.SkipWithError("set KESTRUNE_ZIP_BENCH_SOURCE to a folder");
        return;
    }
    const auto output = archive_path("infozip-bench.zip");
    const auto folder = std::filesystem::path(source);
    for (auto _ : state) {
        std::filesystem::remove(output);
        // zip stores paths as given, so it runs inside the folder, as our tool names entries relative to it.
        std::vector<std::string> args { "zip", "-q", "-r", "-6", output.string(), "." };
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        pid_t pid = 0;
        int status = 0;
        const int spawned = posix_spawnp(&pid, "zip", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("zip failed");
            break;
        }
    }
    state.counters["archive_MiB"] = static_cast<double>(std::filesystem::file_size(output)) / 1048576.0;
    std::filesystem::remove(output);
}

} // namespace

BENCHMARK(BM_ZipFolderTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3);
BENCHMARK(BM_InfoZip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3);

BENCHMARK_MAIN();
