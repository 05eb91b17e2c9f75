/*
 * Starts real child programs through run_process and checks the captured output, the way the child
 * ended, or the failure kind and its text. Most tests build their options with shell(), add input,
 * environment, limits or a cancel flag, and run them. Where a process must be shown to be dead,
 * the script writes process ids to files in a temporary directory, and read_pid picks them up for
 * is_gone or is_reaped to look up. Those lookups read /proc, so the tests need Linux, along with
 * the usual shell tools and python3.
 */
#include "core/process.hpp"

#include "support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <sstream>
#include <thread>

namespace kestrune {
namespace {

    using namespace std::chrono_literals;

    // The trailing "sh" becomes $0 of the script, so the extra arguments start at $1: shell("touch
    // \"$1\"", { "f" }) runs sh -c with $1 set to f. Scripts can then quote paths as "$1" instead
    // of having them pasted into their text.
    ProcessOptions shell(const std::string& script, std::vector<std::string> extra_args = {})
    {
        ProcessOptions options;
        options.program = "sh";
        options.args = { "-c", script, "sh" };
        options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
        return options;
    }

    // A file that cannot be opened reads as an empty string, not as an error. The /proc checks and
    // the pid helpers below all depend on that.
    std::string read_text(const std::filesystem::path& path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // True when no process of that id is left, or only its zombie would be (a reparented grandchild is reaped
    // by whoever adopts it, which may take a moment or, in a container without init, never happen).
    bool is_gone(int pid)
    {
        const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        if (stat.empty())
            return true;
        // The process name stands in parentheses and may itself hold spaces or a closing
        // parenthesis, so the last one is searched for. In "42 (sleep) Z 1" the state letter sits
        // two characters after it.
        const std::size_t close = stat.rfind(')');
        return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
    }

    // A child of this process is reaped when /proc no longer knows it at all.
    bool is_reaped(int pid)
    {
        return read_text("/proc/" + std::to_string(pid) + "/stat").empty();
    }

    // Polls for about five seconds (200 pauses of 25 ms), then checks once more so that the last
    // pause is not wasted. A condition that already holds returns without any pause.
    bool eventually(const std::function<bool()>& condition)
    {
        for (int i = 0; i < 200; ++i) {
            if (condition())
                return true;
            std::this_thread::sleep_for(25ms);
        }
        return condition();
    }

    // The process id in the file, none while it is empty.
    std::optional<int> pid_in(const std::filesystem::path& path)
    {
        // Text that does not start with a number counts as no pid, and so does zero or a negative
        // number.
        int pid = 0;
        if (!(std::istringstream(read_text(path)) >> pid) || pid <= 0)
            return std::nullopt;
        return pid;
    }

    // The shell creates the file before echo fills it, so this waits for content and not for
    // existence. On a timeout the expectation records the failure and 0 is returned, so the
    // calling test goes on but is already marked as failed.
    int read_pid(const std::filesystem::path& path)
    {
        EXPECT_TRUE(eventually([&] { return !read_text(path).empty(); })) << path;
        return pid_in(path).value_or(0);
    }

    TEST(RunProcess, ArgumentsPassWholeAndOutputsAreCapturedApart)
    {
        // Brackets around each argument make the boundaries visible: the empty one shows as [] and
        // "two words" stays in one pair. $HOME must come out literally, because no shell may
        // expand the arguments on the way. Exit code 3 is still a successful run, reported in the
        // result and not as an error.
        auto options = shell(R"(for a in "$@"; do printf '[%s]' "$a"; done; printf 'oops' >&2; exit 3)",
            { "two words", "quote \" and 'single'", "", "$HOME", "日本語" });
        options.capture_stderr = true;
        auto run = run_process(options);
        ASSERT_TRUE(run) << run.error().text;
        EXPECT_EQ(run->stdout_bytes, "[two words][quote \" and 'single'][][$HOME][日本語]");
        EXPECT_EQ(run->stderr_bytes, "oops");
        EXPECT_EQ(run->exit_code, 3);
    }

    TEST(RunProcess, StandardErrorGoesNowhereUnlessCaptured)
    {
        // 4 MiB on standard error would fill any pipe; the child must still finish.
        auto options = shell("head -c 4194304 /dev/zero >&2; echo done");
        auto run = run_process(options);
        ASSERT_TRUE(run) << run.error().text;
        EXPECT_EQ(run->stdout_bytes, "done\n");
        EXPECT_EQ(run->stderr_bytes, "");
    }

    TEST(RunProcess, BothOutputsCapturedWholeSideBySide)
    {
        // Both streams carry 3,000,000 bytes at the same time, far more than a pipe holds. A
        // parent that read one stream to its end before touching the other would hang, since the
        // shell waits for both writers.
        auto options
            = shell("head -c 3000000 /dev/zero | tr '\\0' e >&2 & head -c 3000000 /dev/zero | tr '\\0' o; wait");
        options.capture_stderr = true;
        auto run = run_process(options);
        ASSERT_TRUE(run) << run.error().text;
        EXPECT_EQ(run->stdout_bytes, std::string(3000000, 'o'));
        EXPECT_EQ(run->stderr_bytes, std::string(3000000, 'e'));
    }

    TEST(RunProcess, InputIsWrittenInPiecesThenClosed)
    {
        auto options = shell("cat; echo '<end>'");
        // The empty piece in the middle must not be taken for the end of the input. cat returns
        // only at end of file, so the <end> line proves that the pipe was closed after the last
        // piece.
        options.input = std::vector<std::string> { "{\"id\":1}", "", "\n" };
        auto run = run_process(options);
        ASSERT_TRUE(run) << run.error().text;
        EXPECT_EQ(run->stdout_bytes, "{\"id\":1}\n<end>\n");
    }

    TEST(RunProcess, NoInputMeansTheNullDevice)
    {
        // With input left unset, wc must meet end of file at once and count 0 bytes. A standard
        // input shared with the test program could keep it waiting.
        auto run = run_process(shell("wc -c"));
        ASSERT_TRUE(run) << run.error().text;
        EXPECT_EQ(run->stdout_bytes, "0\n");
    }

    TEST(RunProcess, ChildThatWritesMuchBeforeReadingIsNeverStuck)
    {
        // 2 MB out before it reads 2 MB in: written one after the other, both pipes would fill up.
        ProcessOptions options;
        options.program = "python3";
        options.args = { "-c",
            "import sys\nsys.stdout.write('x' * 2000000)\nsys.stdout.flush()\n"
            "data = sys.stdin.read()\nsys.stdout.write(' %d' % len(data))\n" };
        // The child reports the length it read, so the trailing 2000000 shows that the input
        // arrived in full after the output had been drained.
        options.input = std::vector<std::string> { std::string(2000000, 'i') };
        auto run = run_process(options);
        ASSERT_TRUE(run) << run.error().text;
        EXPECT_EQ(run->stdout_bytes, std::string(2000000, 'x') + " 2000000");
        EXPECT_EQ(run->exit_code, 0);
    }

    TEST(RunProcess, ExtraEnvironmentIsAddedAndReplacesInheritedNames)
    {
        ScopedEnv inherited("KESTRUNE_TEST_INHERITED", std::string("from the app"));
        ScopedEnv replaced("KESTRUNE_TEST_REPLACED", std::string("old"));
        auto options = shell(R"(printf '%s|%s|%s' "$KESTRUNE_TEST_INHERITED" "$KESTRUNE_TEST_REPLACED" "$NEW_ONE")");
        // Three cases in one run: a name set only in this process, one set in both places where
        // the extra value wins, and one set only here. The last value holds a space and an equals
        // sign, which are fine in a value.
        options.extra_env = { { "KESTRUNE_TEST_REPLACED", "new" }, { "NEW_ONE", "a b=c" } };
        auto run = run_process(options);
        ASSERT_TRUE(run) << run.error().text;
        EXPECT_EQ(run->stdout_bytes, "from the app|new|a b=c");
    }

    TEST(RunProcess, ProgramIsFoundOnThePathOfTheChild)
    {
        TempDir dir;
        const auto tool = dir / "kestrune-test-tool";
        // The temporary stream closes at the end of this statement. The script is then complete
        // and no longer open for writing when it is started, which Linux would otherwise refuse as
        // a busy text file.
        std::ofstream(tool) << "#!/bin/sh\necho found me\n";
        std::filesystem::permissions(tool, std::filesystem::perms::owner_all);

        ProcessOptions options;
        options.program = "kestrune-test-tool";
        // The tool's directory is only on this PATH, not on that of the test program, so the
        // lookup has to use the child's environment. The missing first entry must be skipped
        // without ending the search.
        options.extra_env = { { "PATH", "/nonexistent:" + dir.path().string() + ":/usr/bin:/bin" } };
        auto run = run_process(options);
        ASSERT_TRUE(run) << run.error().text;
        EXPECT_EQ(run->stdout_bytes, "found me\n");
    }

    TEST(RunProcess, StartFailuresCarryTheSystemsText)
    {
        TempDir dir;
        const auto not_executable = dir / "plain.txt";
        std::ofstream(not_executable) << "text";
        // A name that leads to no file gives error 2. A file without execute permission and a
        // directory both exist but cannot be run, which gives error 13.
        const struct {
            std::string program;
            std::string text;
        } cases[] = {
            { "kestrune-no-such-program", "No such file or directory (os error 2)" },
            { "", "No such file or directory (os error 2)" },
            { (dir / "missing").string(), "No such file or directory (os error 2)" },
            { not_executable.string(), "Permission denied (os error 13)" },
            { dir.path().string(), "Permission denied (os error 13)" },
        };
        for (const auto& c : cases) {
            ProcessOptions options;
            options.program = c.program;
            auto run = run_process(options);
            ASSERT_FALSE(run) << c.program;
            EXPECT_EQ(run.error().failure, ProcessFailure::start) << c.program;
            EXPECT_EQ(run.error().text, c.text) << c.program;
        }
    }

    TEST(RunProcess, RefusedNamesAndTextsStartNothing)
    {
        TempDir dir;
        const auto marker = dir / "started";
        // Strings with a NUL inside need their explicit length, since construction from the bare
        // literal would stop at the NUL. The expected messages show that byte as a visible \0.
        const struct {
            std::vector<std::pair<std::string, std::string>> env;
            std::vector<std::string> args;
            std::string text;
        } cases[] = {
            { { { "", "x" } }, {}, "invalid environment variable name \"\"" },
            { { { "A=B", "x" } }, {}, "invalid environment variable name \"A=B\"" },
            { { { std::string("A\0B", 3), "x" } }, {}, "invalid environment variable name \"A\\0B\"" },
            { { { "GOOD", std::string("a\0b", 3) } }, {},
                "the value of environment variable \"GOOD\" holds a NUL character" },
            { {}, { std::string("x\0y", 3) }, "the argument \"x\\0y\" holds a NUL character" },
        };
        for (const auto& c : cases) {
            auto options = shell("touch \"$1\"", { marker.string() });
            options.extra_env = c.env;
            // The refused arguments go after the marker path, so $1 is still the marker and a
            // wrongly started script would create it.
            options.args.insert(options.args.end(), c.args.begin(), c.args.end());
            auto run = run_process(options);
            ASSERT_FALSE(run) << c.text;
            EXPECT_EQ(run.error().failure, ProcessFailure::start);
            EXPECT_EQ(run.error().text, c.text);
        }
        // One check after the loop covers all the cases, as nothing removes the marker in between.
        EXPECT_FALSE(std::filesystem::exists(marker));
    }

    TEST(RunProcess, ChildThatEndsBeforeReadingItsInputGivesBrokenPipeAndIsReaped)
    {
        TempDir dir;
        // More input than a pipe holds, so the write is still going on when the child is gone.
        auto options = shell("echo $$ > \"$1\"; exit 0", { (dir / "pid").string() });
        options.input = std::vector<std::string> { std::string(1 << 20, 'x') };
        auto run = run_process(options);
        // The shell exits with code 0, yet the run counts as failed because its input could not be
        // delivered.
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().failure, ProcessFailure::write);
        EXPECT_EQ(run.error().text, "Broken pipe (os error 32)");
        const int pid = read_pid(dir / "pid");
        // Polled, so the child may be reaped shortly after run_process has returned.
        EXPECT_TRUE(eventually([&] { return is_reaped(pid); })) << "child " << pid << " left as a zombie";
    }

    TEST(RunProcess, ChildDoesNotInheritTheIgnoredSigpipe)
    {
        // The app ignores SIGPIPE; a child must not, or "producer | head" pipelines in scripts never end.
        ProcessOptions options;
        options.program = "cat";
        options.args = { "/proc/self/status" };
        auto run = run_process(options);
        ASSERT_TRUE(run) << run.error().text;
        // Only SIGPIPE is checked: whoever started the test run may ignore signals of its own, which every
        // child inherits from it, not from us.
        const auto at = run->stdout_bytes.find("SigIgn:\t");
        ASSERT_NE(at, std::string::npos) << run->stdout_bytes;
        // The label with its tab is 8 characters long and 16 hex digits follow. Signal n is bit n
        // - 1 of the mask, so SIGPIPE, 13 on Linux, is bit 12 or 0x1000.
        const unsigned long long ignored = std::stoull(run->stdout_bytes.substr(at + 8, 16), nullptr, 16);
        EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0ULL) << run->stdout_bytes;
        // A blocked signal mask also survives exec, so it has to be empty in the child.
        EXPECT_NE(run->stdout_bytes.find("SigBlk:\t0000000000000000\n"), std::string::npos) << run->stdout_bytes;
    }

    TEST(RunProcess, ChildRunsInAProcessGroupOfItsOwn)
    {
        // The shell prints its group id and then its own pid; the two are equal only for a group
        // leader. A group of its own lets one signal reach the grandchildren without hitting the
        // test program.
        auto run = run_process(shell("ps -o pgid= -p $$; echo $$"));
        ASSERT_TRUE(run) << run.error().text;
        std::istringstream lines(run->stdout_bytes);
        int group = 0, pid = 0;
        lines >> group >> pid;
        EXPECT_EQ(group, pid) << run->stdout_bytes;
    }

    TEST(RunProcess, CancelKillsTheWholeProcessGroupAndReapsTheChild)
    {
        TempDir dir;
        const struct {
            const char* label;
            std::string script;
        } cases[] = {
            { "still writing output", "sleep 1000 & echo $! > \"$1\"; echo $$ > \"$2\"; wait" },
            { "output closed, still running", "sleep 1000 & echo $! > \"$1\"; echo $$ > \"$2\"; exec >&-; wait" },
        };
        for (const auto& c : cases) {
            // Pids left from the previous case would satisfy read_pid at once and cancel the run
            // before the new child had written its own.
            std::filesystem::remove(dir / "grandchild");
            std::filesystem::remove(dir / "child");
            auto flag = std::make_shared<std::atomic<bool>>(false);
            auto options = shell(c.script, { (dir / "grandchild").string(), (dir / "child").string() });
            options.cancel = flag;
            // Each script writes the child's pid last, so once that file has content the
            // grandchild's pid has been written too. Only then is the flag raised.
            std::thread stopper([&] {
                read_pid(dir / "child");
                flag->store(true);
            });
            auto run = run_process(options);
            // Joined before the assertion below, which returns from the test on failure:
            // destroying a thread that is still joinable ends the whole program.
            stopper.join();
            ASSERT_FALSE(run) << c.label;
            EXPECT_EQ(run.error().failure, ProcessFailure::cancelled) << c.label;
            EXPECT_EQ(run.error().text, "the run was cancelled");
            // Checked without polling: the child must already be reaped when run_process returns.
            // The grandchild is not ours to reap, so it is polled with is_gone, which accepts a
            // zombie.
            EXPECT_TRUE(is_reaped(read_pid(dir / "child"))) << c.label;
            const int grandchild = read_pid(dir / "grandchild");
            EXPECT_TRUE(eventually([&] { return is_gone(grandchild); })) << c.label;
        }
    }

    TEST(RunProcess, TimeLimitStopsAChildThatNeverEnds)
    {
        // The limit counts from the start, so on a busy machine it can pass before the shell has started its
        // grandchild: that run shows the stop but not that it reaches the whole group, so the next run gets twice
        // the time, until the grandchild was started before the limit.
        TempDir dir;
        std::optional<int> grandchild;
        // The limits run 300, 600, 1200 and so on up to 19200 ms, seven runs at most, and the loop
        // ends early once a grandchild's pid was seen.
        for (auto limit = 300ms; !grandchild && limit <= 20s; limit *= 2) {
            const auto pid_file = dir / ("grandchild after " + std::to_string(limit.count()));
            auto options = shell("sleep 1000 & echo $! > \"$1\"; wait", { pid_file.string() });
            options.time_limit = limit;
            // Taken before the run starts, so the measured time includes the whole run and cannot
            // come out shorter than a limit that was kept.
            const auto start = std::chrono::steady_clock::now();
            auto run = run_process(options);
            ASSERT_FALSE(run);
            EXPECT_EQ(run.error().failure, ProcessFailure::timed_out);
            EXPECT_EQ(run.error().text, "the time limit passed");
            EXPECT_GE(std::chrono::steady_clock::now() - start, limit) << "stopped before its limit";
            // The child has been reaped: what it wrote is all it will write.
            grandchild = pid_in(pid_file);
        }
        ASSERT_TRUE(grandchild) << "the shell never started its grandchild within the limit";
        EXPECT_TRUE(eventually([&] { return is_gone(*grandchild); }));
    }

    TEST(RunProcess, OutputLimitStopsAChildThatNeverStopsWriting)
    {
        TempDir dir;
        // Endless output on both streams, from a grandchild while the child itself waits.
        auto options = shell("yes out & echo $! > \"$1\"; yes err >&2; wait", { (dir / "grandchild").string() });
        options.capture_stderr = true;
        // 1 << 20 is 1048576, the number the error text must name.
        options.max_output_bytes = 1 << 20;
        auto run = run_process(options);
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().failure, ProcessFailure::too_much_output);
        EXPECT_EQ(run.error().text, "the output passed 1048576 bytes");
        const int grandchild = read_pid(dir / "grandchild");
        EXPECT_TRUE(eventually([&] { return is_gone(grandchild); }));

        // Output up to the limit is taken whole.
        auto exact = shell("head -c 1048576 /dev/zero");
        // The limit is inclusive: exactly 1048576 bytes pass, and only output beyond that is an
        // error.
        exact.max_output_bytes = 1 << 20;
        auto taken = run_process(exact);
        ASSERT_TRUE(taken) << taken.error().text;
        EXPECT_EQ(taken->stdout_bytes.size(), 1U << 20);
    }

    TEST(RunProcess, ChildEndedBySignalHasNoExitCode)
    {
        // Death by a signal is a finished run and not an error: the exit code stays empty and the
        // signal number is set instead.
        auto run = run_process(shell("kill -TERM $$"));
        ASSERT_TRUE(run) << run.error().text;
        EXPECT_EQ(run->exit_code, std::nullopt);
        EXPECT_EQ(run->signal, SIGTERM);
    }

    // Each run sends its own text, such as "3:7", so output mixed up between runs would show. It
    // also guards against pipe ends leaking into children started at the same moment, which would
    // keep cat waiting for an end of file. 8 threads with 10 runs each make 80.
    TEST(RunProcess, ManyRunsSideBySideFromManyThreads)
    {
        std::vector<std::thread> threads;
        std::atomic<int> good { 0 };
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 10; ++i) {
                    auto options = shell("cat");
                    const std::string text = std::to_string(t) + ":" + std::to_string(i);
                    options.input = std::vector<std::string> { text };
                    auto run = run_process(options);
                    if (run && run->stdout_bytes == text && run->exit_code == 0)
                        ++good;
                }
            });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(good.load(), 80);
    }

} // namespace
} // namespace kestrune
