/*
 * Checks the clock, system information and clipboard tools, partly against fixed input and partly
 * against the machine running the tests. The time zone cases change TZ for one scope and read back
 * what the tool reports, while the parsing of os-release and meminfo text is tested through
 * functions that take the text as arguments. The clipboard cases go through the desktop object of
 * a TestApp: a test sets the clipboard or queues a failure there first, then calls the tool and
 * compares its result or error text.
 */
#include "tools/system_tools.hpp"

#include "support/test_app.hpp"

#include "core/json_value.hpp"
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>

namespace kestrune {
namespace {

    // Runs the tool with TZ set to the given text and returns its "timezone" value. The tool has
    // to run while the ScopedEnv is alive, so the value is taken out as a string before the scope
    // ends.
    std::string zone_text_under(const std::string& tz)
    {
        ScopedEnv zone("TZ", tz);
        return get_date_time_tool()->at("timezone").get<std::string>();
    }

    TEST(GetDateTime, ZoneTextIsTheOffsetInForceNow)
    {
        // In these POSIX strings the sign counts hours west of UTC, so it is the reverse of the
        // expected text: "JST-9" is nine hours ahead and gives "+09:00", "EST5" gives "-05:00".
        // The last rule starts daylight saving on day 0 at 00:00 and ends it on day 365 at 25:00,
        // so the default one hour of saving holds on any date and -5 becomes -4.
        const struct {
            const char* tz;
            const char* expected;
        } cases[] = {
            { "UTC0", "+00:00" }, { "JST-9", "+09:00" }, { "EST5", "-05:00" }, { "<+0545>-5:45", "+05:45" },
            { "<-0330>3:30", "-03:30" }, { "<+1245>-12:45", "+12:45" },
            { "<+003015>-0:30:15", "+00:30:15" }, // seconds only when the offset has them
            { "<-000001>0:00:01", "-00:00:01" },
            { "EST5EDT,0/0,J365/25", "-04:00" }, // daylight saving all year round: the saving counts
        };
        for (const auto& c : cases)
            EXPECT_EQ(zone_text_under(c.tz), c.expected) << c.tz;
    }

    TEST(GetDateTime, NamedZonesFromTheZoneDatabase)
    {
        // Named zones need the database files. One file stands for the whole database here, so
        // machines without it skip the test instead of failing it.
        if (!std::filesystem::exists("/usr/share/zoneinfo/Asia/Tokyo"))
            GTEST_SKIP() << "no zone database";
        EXPECT_EQ(zone_text_under("Asia/Tokyo"), "+09:00");
        EXPECT_EQ(zone_text_under("Asia/Kathmandu"), "+05:45");
        // The Etc names use the POSIX sign too: GMT+5 lies five hours west of UTC.
        EXPECT_EQ(zone_text_under("Etc/GMT+5"), "-05:00");
        EXPECT_EQ(zone_text_under("UTC"), "+00:00");
    }

    TEST(GetDateTime, CurrentTimeIsLocalWallClockTime)
    {
        ScopedEnv zone("TZ", std::string("JST-9"));
        // Builds the expected text without relying on TZ: it shifts the time by nine hours and
        // formats it as UTC, which gives the wall clock of a fixed +09:00 zone. For 15:30:00 UTC
        // the result is 00:30:00 on the next day.
        auto format_tokyo = [](std::time_t t) {
            t += 9 * 3600;
            std::tm utc {};
            ::gmtime_r(&t, &utc);
            char text[32];
            std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
            return std::string(text);
        };
        // The clock may move to the next second during the call. Taking the time on both sides
        // gives two acceptable texts, so a tick between them does not fail the test.
        const std::time_t before = std::time(nullptr);
        auto result = get_date_time_tool();
        const std::time_t after = std::time(nullptr);
        ASSERT_TRUE(result);
        const std::string shown = result->at("current_time").get<std::string>();
        EXPECT_TRUE(std::regex_match(shown, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << shown;
        EXPECT_TRUE(shown == format_tokyo(before) || shown == format_tokyo(after)) << shown;
        // The size check catches additional keys: "current_time" and "timezone" are the whole
        // result.
        EXPECT_EQ(result->size(), 2u) << result->dump();
    }

    TEST(OsIdentity, NameAndVersionFromOsReleaseAndKernel)
    {
        // PRETTY_NAME stands before NAME, and VERSION has a longer value than VERSION_ID. A parser
        // that looked for "NAME=" anywhere in the text, or took VERSION, would give "Debian
        // GNU/Linux 12 (bookworm)" or "12 (bookworm)" instead of the expected values.
        const std::string debian = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                                   "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nID=debian\n";
        // The name comes from NAME, then from the kernel name, then is "Unknown"; an empty NAME
        // counts as missing. With a VERSION_ID the version is that value followed by the kernel
        // release in brackets, as in "40 (6.8.5)"; without one it is the kernel release alone.
        // Quotes of both kinds are removed, backslash escapes are resolved, a trailing carriage
        // return is dropped, and the byte FF becomes U+FFFD.
        const struct {
            std::string os_release;
            std::string kernel_name;
            std::string kernel_release;
            std::string name;
            std::string version;
        } cases[] = {
            { debian, "Linux", "6.1.0-18-amd64", "Debian GNU/Linux", "12 (6.1.0-18-amd64)" },
            { "NAME=Fedora\nVERSION_ID=40\n", "Linux", "6.8.5", "Fedora", "40 (6.8.5)" },
            { "NAME='Single Quoted'\nVERSION_ID='1.0'\n", "Linux", "6.8", "Single Quoted", "1.0 (6.8)" },
            { "NAME=\"Say \\\"hi\\\" \\\\ co\"\r\n", "Linux", "6.8", "Say \"hi\" \\ co", "6.8" },
            { "# a comment\nPRETTY_NAME=\"Arch Linux\"\nNAME=\"Arch Linux\"\nBUILD_ID=rolling\n", "Linux",
                "6.9.1-arch1", "Arch Linux", "6.9.1-arch1" },
            { "", "Linux", "6.1.0", "Linux", "6.1.0" },
            { debian, "Linux", "", "Debian GNU/Linux", "12 ()" },
            { "", "", "", "Unknown", "Unknown" },
            { "NAME=\"\"\n", "", "", "Unknown", "Unknown" },
            { "NAME=\"Bad \xFF Name\"\n", "Linux", "6.1", "Bad \xEF\xBF\xBD Name", "6.1" },
        };
        for (const auto& c : cases) {
            const OsIdentity identity = os_identity(c.os_release, c.kernel_name, c.kernel_release);
            EXPECT_EQ(identity.name, c.name) << c.os_release;
            EXPECT_EQ(identity.version, c.version) << c.os_release;
        }
    }

    TEST(MemoryFigures, WholeMebibytesWithUsedComputedBeforeRounding)
    {
        // Used memory is total minus available in kB, divided by 1024 and rounded down. In the
        // first case 16777216 - 10485760 = 6291456 kB, which is 6144 MiB; the smaller MemFree is
        // ignored because MemAvailable is present. A total of 1023 kB is under one MiB and gives
        // 0, and empty text gives zeros.
        const struct {
            const char* meminfo;
            std::uint64_t total_mb;
            std::uint64_t used_mb;
        } cases[] = {
            { "MemTotal:       16777216 kB\nMemFree:         1048576 kB\nMemAvailable:   10485760 kB\n", 16384, 6144 },
            { "MemTotal:           1023 kB\nMemAvailable:          0 kB\n", 0, 0 },
            // 1.5 MiB total, 0.75 MiB available: rounding each before subtracting would give 1 - 0 = 1.
            { "MemTotal: 1536 kB\nMemAvailable: 768 kB\n", 1, 0 },
            // Kernels without MemAvailable: the free memory stands in.
            { "MemTotal: 4194304 kB\nMemFree: 1048576 kB\n", 4096, 3072 },
            { "", 0, 0 },
        };
        for (const auto& c : cases) {
            const MemoryFigures figures = memory_figures(c.meminfo);
            EXPECT_EQ(figures.total_mb, c.total_mb) << c.meminfo;
            EXPECT_EQ(figures.used_mb, c.used_mb) << c.meminfo;
        }
    }

    TEST(GetSystemInfo, ReportsThisMachine)
    {
        // This call reads the real machine, so the checks are bounds and types rather than exact
        // values.
        auto info = get_system_info_tool();
        ASSERT_TRUE(info);
        ASSERT_EQ(info->size(), 5u) << info->dump();
        for (const char* key : { "cpu_count", "total_memory_mb", "used_memory_mb" })
            EXPECT_TRUE(info->at(key).is_number_unsigned()) << key << " in " << info->dump();
        EXPECT_GE(info->at("cpu_count").get<std::uint64_t>(), 1u);
        EXPECT_GT(info->at("total_memory_mb").get<std::uint64_t>(), 0u);
        EXPECT_LE(info->at("used_memory_mb").get<std::uint64_t>(), info->at("total_memory_mb").get<std::uint64_t>());
        // "Unknown" is what os_identity gives when it has neither a usable NAME nor a kernel name,
        // so seeing it here would mean that no source could be read.
        EXPECT_NE(info->at("os").get<std::string>(), "Unknown");
        EXPECT_NE(info->at("os_version").get<std::string>(), "Unknown");
    }

    TEST(Clipboard, ReadGivesTheTextUpToItsFirstNul)
    {
        TestApp app;
        // The last case passes its length of 12 because a plain literal would end at the NUL and
        // the case would test nothing. Empty text is a successful read with empty content, unlike
        // a clipboard that was not set.
        const struct {
            std::string on_clipboard;
            std::string content;
        } cases[] = {
            { "plain", "plain" },
            { "", "" },
            { "日本語 🎉", "日本語 🎉" },
            { std::string("before\0after", 12), "before" },
        };
        for (const auto& c : cases) {
            app.desktop().set_clipboard(c.on_clipboard);
            auto read = read_clipboard_tool(app.handle());
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, (nlohmann::json { { "content", c.content } }));
        }
    }

    TEST(Clipboard, ReadFailuresAreTheServiceTexts)
    {
        TestApp app;
        // No text has been set on this new app, which is an error and not an empty content.
        auto empty = read_clipboard_tool(app.handle());
        ASSERT_FALSE(empty);
        EXPECT_EQ(empty.error(),
            "The clipboard contents were not available in the requested format or the clipboard is empty.");

        // The queued failure has to be used up by this one read, since the next read expects a
        // different error.
        app.desktop().push_clipboard_read_failure(std::string(CLIPBOARD_HELD_ERROR));
        EXPECT_EQ(read_clipboard_tool(app.handle()).error(),
            "The native clipboard is not accessible due to being held by another party.");

        // C3 opens a two-byte UTF-8 sequence and nothing follows it, so the text cannot be
        // converted.
        app.desktop().set_clipboard(std::string("caf\xC3"));
        EXPECT_EQ(read_clipboard_tool(app.handle()).error(),
            "The image or the text that was about the be transferred to/from the clipboard could not be converted "
            "to the appropriate format.");
    }

    TEST(Clipboard, WritePassesTheTextUnchanged)
    {
        TestApp app;
        for (const std::string& text : { std::string("日本語 🎉"), std::string(), std::string("  spaced  \n") }) {
            auto written = write_clipboard_tool(app.handle(), text);
            ASSERT_TRUE(written) << written.error();
            EXPECT_EQ(written->dump(), R"({"status":"success"})");
            EXPECT_EQ(app.desktop().clipboard(), text);
        }
        // The empty text counts as a write too, which makes three. The count is taken before the
        // refused write below.
        EXPECT_EQ(app.desktop().clipboard_writes().size(), 3u);

        app.desktop().push_clipboard_write_failure(std::string(CLIPBOARD_WRITE_ERROR));
        auto refused = write_clipboard_tool(app.handle(), "x");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(),
            "Unknown error while interacting with the clipboard: Could not place the specified text to the "
            "clipboard");
    }

} // namespace
} // namespace kestrune
