/*
 * Checks how a path is handed to the desktop's opener by putting a script named xdg-open ahead of
 * the real one on PATH. The script records its arguments and each run, so the tests can tell what
 * was started, how often, and that no shell touched the path. There are two kinds of failure: a
 * refused path or an unsuccessful opener gives a fixed text, while an opener that can't be found
 * gives the system's message.
 */
#include "tools/open_path_tools.hpp"

#include "core/fs.hpp"
#include "support/test_app.hpp"

#include "core/json_value.hpp"
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>

namespace kestrune {
namespace {

    // Puts a recording "xdg-open" first on PATH: it stores its arguments (NUL-separated) and how often it ran,
    // and exits with the status written in its exit_code file.
    class OpenPathTest : public ::testing::Test {
    protected:
        void SetUp() override
        {
            std::filesystem::create_directory(m_dir / "bin");
            const std::string dir = m_dir.path().string();
            // printf repeats its format for each argument, so each one ends in a NUL and may
            // itself hold spaces or line breaks. "args" is overwritten on each run, while "runs"
            // gains a line. The paths stand in single quotes, so the temporary folder's own path
            // must not contain one.
            const std::string script = "#!/bin/sh\n"
                                       "printf '%s\\0' \"$@\" > '"
                + dir + "/args'\necho ran >> '" + dir + "/runs'\nexit \"$(cat '" + dir + "/exit_code')\"\n";
            ASSERT_TRUE(write_file_in_place(m_dir / "bin" / "xdg-open", script));
            ASSERT_EQ(::chmod((m_dir / "bin" / "xdg-open").c_str(), 0755), 0);
            // The script reads this file on each run, so it must exist before the first call.
            set_exit_code("0");
            // The old PATH stays behind the new folder because the script itself has to find cat.
            const char* old_path = std::getenv("PATH");
            m_path.emplace("PATH", (m_dir / "bin").string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
        }

        void set_exit_code(const std::string& code) { ASSERT_TRUE(write_file_in_place(m_dir / "exit_code", code)); }

        // The arguments of the last run.
        std::vector<std::string> recorded_arguments() const
        {
            // Cuts the file at each NUL: "a", NUL, "b", NUL gives "a" and then "b", and the search
            // from the end finds no more. Empty arguments are kept, and a missing file gives an
            // empty list.
            std::vector<std::string> arguments;
            const std::string bytes = read_file_bytes(m_dir / "args").value_or("");
            std::size_t start = 0;
            for (std::size_t nul; (nul = bytes.find('\0', start)) != std::string::npos; start = nul + 1)
                arguments.push_back(bytes.substr(start, nul - start));
            return arguments;
        }

        std::size_t runs() const
        {
            // One line is written per run; with no log file yet the count is 0.
            const std::string log = read_file_bytes(m_dir / "runs").value_or("");
            return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
        }

        TempDir m_dir;
        std::optional<ScopedEnv> m_path;
    };

    TEST_F(OpenPathTest, ThePathReachesTheOpenerAsOneUntouchedArgument)
    {
        // Several paths carry a command that would create this file if a shell ever interpreted
        // them.
        const std::string marker = (m_dir / "shell_ran").string();
        const std::string paths[] = {
            "https://example.com/search?q=kestrune&lang=ja",
            "/home/user/My Documents/report final.pdf",
            "/tmp/a; touch " + marker,
            "$(touch " + marker + ")",
            "`touch " + marker + "`",
            "/tmp/it's here.txt",
            "a | b > c < d && e || f",
            "(parens) ^caret %PATH% !bang! $HOME ~ * ?",
            "/tmp/日本語 🎉.txt",
            "\\\\server\\share\\file.txt",
        };
        std::size_t expected_runs = 0;
        for (const std::string& path : paths) {
            auto opened = open_path_tool(path);
            ASSERT_TRUE(opened) << path << ": " << opened.error();
            EXPECT_EQ(opened->dump(), R"({"status":"success"})");
            // Comparing the whole list shows that a path with spaces wasn't split. It is read
            // right after the call, so the tool must have waited for the script to finish.
            EXPECT_EQ(recorded_arguments(), std::vector<std::string> { path }) << path;
            EXPECT_EQ(runs(), ++expected_runs) << path;
        }
        EXPECT_FALSE(std::filesystem::exists(marker)) << "a shell interpreted the path";
    }

    TEST_F(OpenPathTest, LeadingDashIsNotTakenForAnOption)
    {
        // The "./" in front keeps the same file in meaning but no longer starts with a dash.
        for (const std::string& path : { std::string("--version"), std::string("-x file.txt") }) {
            ASSERT_TRUE(open_path_tool(path));
            EXPECT_EQ(recorded_arguments(), std::vector<std::string> { "./" + path });
        }
    }

    TEST_F(OpenPathTest, QuotesLineBreaksAndNulAreRefusedWithoutStartingAnything)
    {
        // The length 12 counts 6 + 1 + 5 characters and keeps the text after the NUL. A program
        // argument ends at its first NUL, so such a path could only arrive cut short.
        for (const std::string& path : { std::string("a\"b"), std::string("\"quoted\""), std::string("one\rtwo"),
                 std::string("one\ntwo"), std::string("before\0after", 12) }) {
            auto opened = open_path_tool(path);
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), "Failed to open path");
        }
        EXPECT_EQ(runs(), 0u);
    }

    TEST_F(OpenPathTest, ExitStatusDecides)
    {
        const struct {
            const char* exit_code;
            bool success;
        } cases[] = { { "0", true }, { "1", false }, { "2", false }, { "4", false }, { "255", false } };
        for (const auto& c : cases) {
            set_exit_code(c.exit_code);
            auto opened = open_path_tool("/tmp/file.txt");
            EXPECT_EQ(opened.has_value(), c.success) << c.exit_code;
            // error() may be asked for only when there is no value.
            if (!c.success) {
                EXPECT_EQ(opened.error(), "Failed to open path") << c.exit_code;
            }
        }
    }

    TEST_F(OpenPathTest, OpenerKilledBySignalFails)
    {
        // The shell kills itself, so there is no exit status to read, and this must not pass for
        // 0. No chmod follows, so the test relies on the rewritten file keeping its execute bit.
        ASSERT_TRUE(write_file_in_place(m_dir / "bin" / "xdg-open", "#!/bin/sh\nkill -9 $$\n"));
        auto opened = open_path_tool("/tmp/file.txt");
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), "Failed to open path");
    }

    TEST_F(OpenPathTest, MissingOpenerGivesTheSystemText)
    {
        // Replaces the fixture's PATH with a folder that doesn't exist, so neither the script nor
        // a real opener can be found.
        ScopedEnv empty_path("PATH", (m_dir / "nowhere").string());
        auto opened = open_path_tool("/tmp/file.txt");
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), "No such file or directory (os error 2)");
    }

} // namespace
} // namespace kestrune
