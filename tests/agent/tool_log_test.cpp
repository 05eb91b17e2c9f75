/*
 * Checks the bounded log of tool calls: which entries it keeps, how they are stamped and written
 * as JSON, and that it holds up under several threads. Most tests build their own log with a clock
 * passed in as a function, which makes the times predictable. The last one uses the log shared by
 * the whole process through its free functions, and so has to run in a separate process.
 */
#include "agent/tool_log.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace kestrune {
namespace {

    // Sets the process to UTC for the life of the object and then puts the earlier zone back. The
    // environment belongs to the whole process, so no other thread should read or change it while
    // one of these is created or destroyed.
    class UtcZone {
    public:
        UtcZone()
        {
            // The value is copied because the pointer from getenv may become invalid once setenv
            // runs. An unset variable leaves the optional empty, which the destructor tells apart
            // from a variable set to an empty text.
            if (const char* old = std::getenv("TZ"))
                m_old = old;
            ::setenv("TZ", "UTC", 1);
            ::tzset();
        }
        ~UtcZone()
        {
            if (m_old)
                ::setenv("TZ", m_old->c_str(), 1);
            else
                ::unsetenv("TZ");
            ::tzset();
        }
        // A copy would restore the zone a second time, possibly while the first object is still in
        // use.
        UtcZone(const UtcZone&) = delete;
        UtcZone& operator=(const UtcZone&) = delete;

    private:
        std::optional<std::string> m_old;
    };

    // Being midnight UTC, it lets a test write a clock time as plain hours, minutes and seconds
    // added to it.
    constexpr std::int64_t DAY = 1'704'067'200; // 2024-01-01T00:00:00Z

    TEST(ToolLog, KeepsTheNewestHundredInCallOrder)
    {
        // The clock stands still, so equal timestamps cannot help to order the entries; only the
        // order of the calls can.
        ToolLog log([] { return DAY; });
        for (int i = 1; i <= 100; ++i)
            log.log("t" + std::to_string(i), "{}", "out", "success");
        auto entries = log.entries();
        ASSERT_EQ(entries.size(), 100u);
        EXPECT_EQ(entries.front().tool_name, "t1");
        EXPECT_EQ(entries.back().tool_name, "t100");

        log.log("t101", "{}", "out", "success");
        entries = log.entries();
        ASSERT_EQ(entries.size(), 100u);
        // The 101st call pushed out "t1", so index 0 holds "t2" and index 99 holds "t101".
        for (std::size_t i = 0; i < entries.size(); ++i)
            EXPECT_EQ(entries[i].tool_name, "t" + std::to_string(i + 2));
    }

    TEST(ToolLog, EntriesHoldTheCallAndTheLocalClockTime)
    {
        // Needed before the first call is logged, as the expected texts below are local times and
        // would differ in another zone.
        UtcZone zone;
        std::int64_t now = DAY + 9 * 3600 + 5 * 60 + 3;
        // The clock captures the variable by reference, so assigning to it later moves the time
        // for the next call.
        ToolLog log([&] { return now; });
        log.log("web_search", "null", "Query is required", "error");
        now = DAY + 22 * 3600 + 15 * 60;
        // Long enough to show that the output is stored and written without being cut.
        const std::string long_output(5000, 'x');
        log.log("get_weather", R"({"city":"東京"})", long_output, "success");

        const auto entries = log.entries();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0], (ToolLogEntry { "09:05:03", "web_search", "null", "Query is required", "error" }));
        EXPECT_EQ(entries[1].timestamp, "22:15:00");
        EXPECT_EQ(entries[1].output, long_output);
        // The input is a text that happens to hold JSON, so its quotes are escaped, while the
        // non-ASCII letters stay as they are. The keys come in the order of the entry's fields,
        // not sorted.
        EXPECT_EQ(write_tool_logs_text(entries),
            R"([{"timestamp":"09:05:03","tool_name":"web_search","input":"null","output":"Query is required",)"
            R"("status":"error"},{"timestamp":"22:15:00","tool_name":"get_weather","input":"{\"city\":\"東京\"}",)"
            R"("output":")"
                + long_output + R"(","status":"success"}])");
        EXPECT_EQ(write_tool_logs_text({}), "[]");
    }

    TEST(ToolLog, ConcurrentWritersAndReadersSeeWholeEntriesInOrder)
    {
        ToolLog log([] { return DAY; });
        constexpr int WRITERS = 8;
        constexpr int CALLS = 300;
        std::atomic<bool> done { false };
        std::thread reader([&] {
            while (!done) {
                const auto entries = log.entries();
                ASSERT_LE(entries.size(), MAX_LOG_ENTRIES);
                // Each writer derives the input from the name, so an entry mixed from two calls
                // would not match. A failed ASSERT only returns from this lambda; the thread can
                // still be joined.
                for (const auto& e : entries)
                    ASSERT_EQ(e.input, "in-" + e.tool_name);
            }
        });
        std::vector<std::thread> writers;
        for (int w = 0; w < WRITERS; ++w) {
            writers.emplace_back([&log, w] {
                for (int i = 0; i < CALLS; ++i) {
                    const std::string name = std::to_string(w) + ":" + std::to_string(i);
                    log.log(name, "in-" + name, "out", "success");
                }
            });
        }
        for (auto& t : writers)
            t.join();
        // Set only after the writers are joined, so the reader may keep reading throughout the
        // writing. Without it the reader's loop would not end and the join would hang.
        done = true;
        reader.join();

        const auto entries = log.entries();
        ASSERT_EQ(entries.size(), MAX_LOG_ENTRIES);
        // Each writer's own calls keep their order.
        std::vector<int> last(WRITERS, -1);
        // A name such as "3:17" is writer 3, call 17. Writers may interleave freely, but the call
        // numbers of one writer must rise; the start value of -1 lets call 0 pass.
        for (const auto& e : entries) {
            const auto colon = e.tool_name.find(':');
            const int w = std::stoi(e.tool_name.substr(0, colon));
            const int i = std::stoi(e.tool_name.substr(colon + 1));
            EXPECT_GT(i, last[static_cast<std::size_t>(w)]);
            last[static_cast<std::size_t>(w)] = i;
        }
    }

    // The process log is one per process and the agent's tests of this program fill it too, so the check runs in
    // a fresh process of its own (the "threadsafe" style starts this program again for it).
    TEST(ToolLogDeathTest, ProcessLogStartsEmptyAndCollectsCalls)
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // Returns the first problem found, or an empty text when all is well.
        const auto check = [] {
            if (write_tool_logs_text(get_logs()) != "[]")
                return "the log did not start empty";
            log_tool_call("calculate", R"({"expression":"1+1"})", "2.0", "success");
            const auto entries = get_logs();
            if (entries.size() != 1u)
                return "the log does not hold exactly the one call";
            if (entries[0].tool_name != "calculate" || entries[0].output != "2.0")
                return "the entry is not the call";
            if (entries[0].timestamp.size() != 8u)
                return "the timestamp is not HH:MM:SS";
            return "";
        };
        // The child passes its verdict through the exit code, and the problem text on stderr shows
        // up in the failure report. _Exit skips destructors and exit handlers, and the empty
        // pattern accepts any output.
        EXPECT_EXIT(
            {
                const std::string problem = check();
                std::fputs(problem.c_str(), stderr);
                std::_Exit(problem.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }

} // namespace
} // namespace kestrune
