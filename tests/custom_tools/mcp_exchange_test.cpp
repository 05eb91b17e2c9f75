/*
 * Runs whole exchanges with MCP servers that are small shell scripts: the server is started, gets
 * one request line on its input, and its output is searched for the reply. The first tests check
 * the request text and the choice of the reply line alone; the FakeServers tests then list tools
 * and call them through real processes. A server made by replying writes a prepared output and
 * keeps the request it got, so both directions can be compared byte for byte. The later tests
 * cover servers that fail, die, flood their output or never end, and check that a stopped server
 * takes its child processes along.
 */
#include "custom_tools/mcp_exchange.hpp"

#include "support/test_app.hpp"

#include <atomic>
#include <charconv>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <thread>

namespace kestrune {
namespace {

    using namespace std::chrono_literals;

    // A server that never answers would hold a test for ever; this bound turns that into a failure.
    const ExchangeLimits BOUNDED { nullptr, 20s };

    // Gives an empty text for a file that is missing or cannot be read. The process checks further
    // down rely on this: for them, empty means that there is nothing yet or nothing any more.
    std::string read_text(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    class FakeServers : public ::testing::Test {
    protected:
        TempDir dir;
        // Pairs the files of one server: the first call of replying uses out1 and request1, the
        // second out2 and request2. request_file() thus means the server made last, and a test
        // cannot read the request of an earlier one by mistake.
        int count = 0;

        // A server that reads its whole input (so it only answers once the input is closed), keeps it in a file
        // and writes exactly the given bytes.
        McpServerConfig replying(const std::string& output, const std::string& after = "")
        {
            const auto out_file = dir / ("out" + std::to_string(++count));
            // The unnamed stream is closed at the end of this statement, so the output is complete
            // on disk before a server can read it.
            std::ofstream(out_file, std::ios::binary) << output;
            // The "sh" after the script becomes $0, the output file $1 and the request file $2.
            // Passed as arguments, the paths need no quoting inside the script. The text in after
            // is appended to the script and runs once the output is written.
            return { "sh",
                { "-c", "cat > \"$2\"; cat \"$1\"" + after, "sh", out_file.string(), request_file().string() }, {} };
        }

        std::filesystem::path request_file() const { return dir / ("request" + std::to_string(count)); }

        // For servers whose behaviour is the point of the test; nothing of the request is kept
        // unless the script does so itself.
        static McpServerConfig shell(const std::string& script) { return { "sh", { "-c", script }, {} }; }
    };

    TEST(McpRequest, ExactBytesOfBothRequests)
    {
        // The keys come out in alphabetical order, since the library keeps objects sorted,
        // whatever order they were set in.
        EXPECT_EQ(mcp_request_text("tools/list", nlohmann::json::object()),
            R"({"id":1,"jsonrpc":"2.0","method":"tools/list","params":{}})");
        // The text has no line feed of its own; the one that ends the request is added when it is
        // sent, as the recorded requests below show.
        EXPECT_EQ(mcp_request_text("tools/list", nlohmann::json::object()).size(), 58u);
    }

    TEST(McpReply, WhichLineIsTheReply)
    {
        // A case without a reply text expects that no line is taken. To count, a line has to be a
        // complete JSON object by itself and its id the integer 1. 1.0 and 1e0 are equal to it in
        // value but are parsed as floating point numbers, so they do not count.
        const struct {
            const char* label;
            std::string output;
            std::optional<std::string> reply;
        } cases[] = {
            { "log lines and a notification first",
                "server "
                "starting\n{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n{\"id\":1,\"result\":2}\n",
                R"({"id":1,"result":2})" },
            { "the first of two replies", "{\"id\":1,\"result\":\"first\"}\n{\"id\":1,\"result\":\"second\"}\n",
                R"({"id":1,"result":"first"})" },
            { "carriage return and spaces", "  {\"id\":1,\"result\":3}\t \r\n", R"({"id":1,"result":3})" },
            { "last line without a line feed", "noise\n{\"id\":1}", R"({"id":1})" },
            { "other ids first", "{\"id\":2}\n{\"id\":0}\n{\"id\":-1}\n{\"id\":1,\"x\":true}\n",
                R"({"id":1,"x":true})" },
            { "id as text", "{\"id\":\"1\",\"result\":1}\n", std::nullopt },
            { "id as 1.0", "{\"id\":1.0,\"result\":1}\n", std::nullopt },
            { "id as 1e0", "{\"id\":1e0,\"result\":1}\n", std::nullopt },
            { "no id", "{\"result\":1}\n", std::nullopt },
            { "not an object", "[{\"id\":1}]\n1\n\"id\"\n", std::nullopt },
            { "two values on one line", "{\"id\":1} {\"id\":1}\n", std::nullopt },
            { "a line broken in two", "{\"id\":\n1}\n", std::nullopt },
            { "empty", "", std::nullopt },
            { "blank lines", "\n\r\n\n", std::nullopt },
        };
        for (const auto& c : cases) {
            auto reply = find_mcp_reply(c.output);
            if (c.reply) {
                ASSERT_TRUE(reply) << c.label;
                // Compared as parsed values, so spacing and the order of keys play no part.
                EXPECT_EQ(*reply, nlohmann::json::parse(*c.reply)) << c.label;
            } else {
                // The message is built only when the check fails, so an empty reply is not
                // dereferenced here.
                EXPECT_FALSE(reply) << c.label << ": " << reply->dump();
            }
        }
    }

    TEST_F(FakeServers, ListingRequestAndResults)
    {
        // Two outcomes are kept apart: with no reply line at all the listing fails, while a reply
        // that lacks result.tools is a success holding null. What stands under tools is handed on
        // unchecked, even the text "many". One byte that is not UTF-8 fails the listing, though it
        // stands in a log line and a good reply follows.
        const struct {
            const char* label;
            std::string output;
            Result<nlohmann::json> expected;
        } cases[] = {
            { "tools after log lines",
                "Server running on stdio\n{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}\n"
                "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"tools\":[{\"name\":\"a\",\"inputSchema\":{}}]}}\n",
                nlohmann::json::parse(R"([{"inputSchema":{},"name":"a"}])") },
            { "CRLF line ends", "{\"id\":1,\"result\":{\"tools\":[]}}\r\n", nlohmann::json::array() },
            { "error without result", "{\"id\":1,\"error\":{\"code\":-32601,\"message\":\"no\"}}\n", nlohmann::json() },
            { "result without tools", "{\"id\":1,\"result\":{}}\n", nlohmann::json() },
            { "result not an object", "{\"id\":1,\"result\":[1]}\n", nlohmann::json() },
            { "tools not a list", "{\"id\":1,\"result\":{\"tools\":\"many\"}}\n", nlohmann::json("many") },
            { "id \"1\" only", "{\"id\":\"1\",\"result\":{\"tools\":[]}}\n",
                fail("No valid tools/list response from MCP server") },
            { "id 1.0 only", "{\"id\":1.0,\"result\":{\"tools\":[]}}\n",
                fail("No valid tools/list response from MCP server") },
            { "empty output", "", fail("No valid tools/list response from MCP server") },
            { "output not UTF-8", "\xFF\n{\"id\":1,\"result\":{\"tools\":[]}}\n",
                fail("stream did not contain valid UTF-8") },
        };
        for (const auto& c : cases) {
            auto listed = list_mcp_server_tools(replying(c.output), BOUNDED);
            EXPECT_EQ(listed, c.expected) << c.label << ": " << (listed ? listed->dump() : listed.error());
            // Checked for each case, as the request must not depend on what the server answers.
            // request_file() is the file of the server just made by replying.
            EXPECT_EQ(
                read_text(request_file()), "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"tools/list\",\"params\":{}}\n")
                << c.label;
        }
    }

    TEST_F(FakeServers, CallRequestAndResults)
    {
        // The server's whole output follows this text unchanged, including carriage returns and
        // line feeds; for an empty output nothing follows the blank.
        const std::string no_reply = "No valid JSON-RPC response from MCP server. Output: ";
        // An error member fails the call as soon as it is present, even as null or next to a
        // result. A result fails the call if its isError is the boolean true; the text "true" is
        // not enough. The message is then made of the parts whose type is "text", joined by line
        // feeds: from a, an image, b and a part c without a type comes "a\nb". With no such part,
        // the message is the result itself as JSON.
        const struct {
            const char* label;
            std::string output;
            Result<nlohmann::json> expected;
        } cases[] = {
            { "result after a log line", "listening\n{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[]}}\n",
                nlohmann::json::parse(R"({"content":[]})") },
            { "first of two replies", "{\"id\":1,\"result\":\"first\"}\n{\"id\":1,\"result\":\"second\"}\n",
                nlohmann::json("first") },
            { "error wins over result", "{\"id\":1,\"result\":5,\"error\":{\"message\":\"bad\",\"code\":-1}}\n",
                fail(R"(MCP Error: {"code":-1,"message":"bad"})") },
            { "error null", "{\"id\":1,\"error\":null}\n", fail("MCP Error: null") },
            { "neither", "{\"id\":1}\n", nlohmann::json() },
            // A tool that reports its own failure fails the call with its words.
            { "failure reported inside the result",
                R"({"id":1,"result":{"isError":true,"content":[{"type":"text","text":"Access denied - path outside allowed directories"}]}})"
                "\n",
                fail("Access denied - path outside allowed directories") },
            { "failure in two text parts, other parts passed over",
                R"({"id":1,"result":{"isError":true,"content":[{"type":"text","text":"a"},{"type":"image","data":"x"},)"
                R"({"type":"text","text":"b"},{"text":"c"}]}})"
                "\n",
                fail("a\nb") },
            { "failure without text", "{\"id\":1,\"result\":{\"isError\":true,\"content\":[]}}\n",
                fail(R"({"content":[],"isError":true})") },
            { "isError as a text is a result", "{\"id\":1,\"result\":{\"isError\":\"true\",\"content\":[]}}\n",
                nlohmann::json::parse(R"({"content":[],"isError":"true"})") },
            { "isError false", "{\"id\":1,\"result\":{\"isError\":false}}\n",
                nlohmann::json::parse(R"({"isError":false})") },
            { "id as text: the whole output comes back", "log\r\n{\"id\":\"1\",\"result\":1}\n",
                fail(no_reply + "log\r\n{\"id\":\"1\",\"result\":1}\n") },
            { "id as 1.0", "{\"id\":1.0}", fail(no_reply + "{\"id\":1.0}") },
            { "empty output", "", fail(no_reply) },
            { "output not UTF-8", "{\"id\":1,\"result\":\"\xC3\x28\"}\n", fail("stream did not contain valid UTF-8") },
        };
        for (const auto& c : cases) {
            auto called = call_mcp_server_tool(replying(c.output), "t", nullptr, BOUNDED);
            EXPECT_EQ(called, c.expected) << c.label << ": " << (called ? called->dump() : called.error());
        }
    }

    TEST_F(FakeServers, CallRequestCarriesNameAndSortedArguments)
    {
        // Keys are sorted at each level by their bytes, so "é", which starts with the byte C3,
        // comes after "d". The value 2.0 has to keep its decimal part, and the line feed in "x\ny"
        // has to be escaped, because a raw one would cut the request into two lines.
        const auto arguments = nlohmann::json::parse(R"({"b":1,"a":{"d":null,"c":"x\ny","é":2.0}})");
        auto called
            = call_mcp_server_tool(replying("{\"id\":1,\"result\":null}\n"), "say \"hi\" 日本", arguments, BOUNDED);
        ASSERT_TRUE(called) << called.error();
        EXPECT_EQ(read_text(request_file()),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"arguments\":{\"a\":{\"c\":\"x\\ny\","
            "\"d\":null,\"é\":2.0},\"b\":1},\"name\":\"say \\\"hi\\\" 日本\"}}\n");

        // Missing arguments are sent as null; the member is not left out. This server is a new one
        // with its own request file, so the text read below is not that of the first call.
        ASSERT_TRUE(call_mcp_server_tool(replying("{\"id\":1}\n"), "t", nullptr, BOUNDED));
        EXPECT_EQ(read_text(request_file()),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"tools/"
            "call\",\"params\":{\"arguments\":null,\"name\":\"t\"}}\n");
    }

    TEST_F(FakeServers, ReplyCountsWhateverTheExitStatus)
    {
        // The script becomes: keep the input, write the output, then exit with 3. The finished
        // reply decides and the status does not turn it into a failure.
        auto called = call_mcp_server_tool(replying("{\"id\":1,\"result\":7}\n", "; exit 3"), "t", nullptr, BOUNDED);
        EXPECT_EQ(called, nlohmann::json(7));
    }

    TEST_F(FakeServers, MuchOnStandardErrorNeverHoldsTheServerUp)
    {
        // 8,000,000 bytes are far more than a pipe holds. If standard error were a pipe that
        // nobody empties, head would block there and the echo with the reply would not be reached.
        auto listed = list_mcp_server_tools(
            shell("cat >/dev/null; head -c 8000000 /dev/zero >&2; echo '{\"id\":1,\"result\":{\"tools\":[]}}'"),
            BOUNDED);
        EXPECT_EQ(listed, nlohmann::json::array());
    }

    TEST_F(FakeServers, ServerThatEndsBeforeReadingItsInput)
    {
        // Arguments larger than a pipe holds: the write is still going on when the server is gone.
        const nlohmann::json arguments = { { "text", std::string(1 << 20, 'a') } };
        // The 1 << 20 letters make a request of more than a mebibyte. The server writes a good
        // reply but leaves without reading, so the write breaks off; that failure is reported and
        // the reply is not used.
        auto called = call_mcp_server_tool(shell("echo '{\"id\":1,\"result\":1}'; exit 0"), "t", arguments, BOUNDED);
        EXPECT_EQ(called, Result<nlohmann::json>(fail("Broken pipe (os error 32)")));
    }

    TEST_F(FakeServers, ServerThatDiesMidReplyGivesTheFailureWithWhatItWrote)
    {
        // Killed by a signal halfway through its reply line, after a log line.
        const McpServerConfig dying = shell(R"(cat >/dev/null; printf 'ready\n{"id":1,"resu'; kill -9 $$)");
        // The unfinished line is not valid JSON, so there is no reply. The call puts everything
        // the server wrote into its message, the log line and the cut-off line alike.
        EXPECT_EQ(call_mcp_server_tool(dying, "t", nullptr, BOUNDED),
            Result<nlohmann::json>(
                fail("No valid JSON-RPC response from MCP server. Output: ready\n{\"id\":1,\"resu")));
        // The same end of the server as seen by a listing, whose message does not contain the
        // output.
        EXPECT_EQ(list_mcp_server_tools(dying, BOUNDED),
            Result<nlohmann::json>(fail("No valid tools/list response from MCP server")));
        // Killed while its reply was being read: the reply it finished still counts.
        const McpServerConfig after_reply = shell(R"(cat >/dev/null; echo '{"id":1,"result":5}'; kill -9 $$)");
        EXPECT_EQ(call_mcp_server_tool(after_reply, "t", nullptr, BOUNDED), nlohmann::json(5));
    }

    TEST_F(FakeServers, ExchangesSideBySideEachGetTheirOwnReply)
    {
        // Every server answers with the request it read, so a reply that reached another caller would show; one
        // more server never ends and is stopped while the others run.
        const McpServerConfig echo = shell(R"(IFS= read -r line; printf '{"id":1,"result":%s}\n' "$line")");
        constexpr int CALLERS = 8;
        // Has its full size before the threads start, and each thread writes its own slot alone,
        // so no lock is needed. A slot that was not filled would show as "not run".
        std::vector<Result<nlohmann::json>> results(CALLERS, fail("not run"));
        auto stop = std::make_shared<std::atomic<bool>>(false);
        Result<nlohmann::json> stopped = fail("not run");
        // This server would last 1000 seconds. It ends through the flag set below, or through the
        // limit of 20 seconds if the flag had no effect, and then the message would be a different
        // one.
        std::thread endless([&] {
            stopped
                = call_mcp_server_tool(shell("cat >/dev/null; sleep 1000"), "t", nullptr, ExchangeLimits { stop, 20s });
        });
        std::vector<std::thread> callers;
        for (int i = 0; i < CALLERS; ++i)
            callers.emplace_back([&, i] {
                const std::string name = "tool" + std::to_string(i);
                // Odd numbers call a tool under their own name and with their own number, even
                // ones list, so both kinds of exchange overlap.
                results[static_cast<std::size_t>(i)] = i % 2 ? call_mcp_server_tool(echo, name, { { "n", i } }, BOUNDED)
                                                             : list_mcp_server_tools(echo, BOUNDED);
            });
        for (auto& caller : callers)
            caller.join();
        // Set after all callers are done, so the endless exchange is not cancelled while they
        // still run. The results are read after the joins, when no thread can write to them any
        // more.
        stop->store(true);
        endless.join();

        for (int i = 0; i < CALLERS; ++i) {
            const auto& result = results[static_cast<std::size_t>(i)];
            ASSERT_TRUE(result) << i << ": " << result.error();
            if (i % 2) {
                EXPECT_EQ((*result)["method"], "tools/call") << i;
                // The number stands in the name as well as in the arguments: caller 3 has to get
                // back "tool3" with n = 3, and any mix-up would break the match.
                EXPECT_EQ((*result)["params"],
                    nlohmann::json({ { "arguments", { { "n", i } } }, { "name", "tool" + std::to_string(i) } }))
                    << i;
            } else {
                EXPECT_EQ(*result, nlohmann::json()) << i << ": a listing's reply has no result.tools";
            }
        }
        EXPECT_EQ(stopped, Result<nlohmann::json>(fail("MCP server was stopped: the run was cancelled")));
    }

    TEST_F(FakeServers, ServerThatNeverStopsWritingIsStoppedAtTheOutputLimit)
    {
        // yes repeats the line without end. Each line is valid JSON but has the id 2, so none is a
        // reply. At 9 bytes a line, 64 MiB are reached after about 7.5 million lines, and the size
        // limit has to act before the time limit does.
        const McpServerConfig endless = shell("cat >/dev/null; yes '{\"id\":2}'");
        EXPECT_EQ(call_mcp_server_tool(endless, "t", nullptr, BOUNDED),
            Result<nlohmann::json>(fail("MCP server wrote more than 64 MiB and was stopped")));
        EXPECT_EQ(list_mcp_server_tools(endless, BOUNDED),
            Result<nlohmann::json>(fail("MCP server wrote more than 64 MiB and was stopped")));
    }

    TEST_F(FakeServers, EnvironmentReachesTheServer)
    {
        // Set in the test's own process, to show that a server inherits that environment and gets
        // the variables of its definition in addition.
        ScopedEnv inherited("KESTRUNE_TEST_FROM_APP", std::string("inherited"));
        McpServerConfig config = shell(
            R"(cat >/dev/null; printf '{"id":1,"result":["%s","%s","%s"]}\n' "$TOKEN" "$KESTRUNE_TEST_FROM_APP" "$SPACE")");
        // The value with a blank has to arrive in one piece.
        config.env = { { "TOKEN", "secret-1" }, { "SPACE", "a b" } };
        EXPECT_EQ(call_mcp_server_tool(config, "t", nullptr, BOUNDED),
            nlohmann::json::parse(R"(["secret-1","inherited","a b"])"));
    }

    TEST_F(FakeServers, StartFailures)
    {
        // A command that does not exist. The two operations word this failure differently: a
        // listing says what it was for, a call names the command in brackets.
        const McpServerConfig missing { "kestrune-no-such-server", { "--stdio" }, {} };
        EXPECT_EQ(list_mcp_server_tools(missing, BOUNDED),
            Result<nlohmann::json>(
                fail("Failed to spawn MCP server for listing: No such file or directory (os error 2)")));
        EXPECT_EQ(call_mcp_server_tool(missing, "t", nullptr, BOUNDED),
            Result<nlohmann::json>(
                fail("Failed to spawn MCP server (kestrune-no-such-server): No such file or directory (os error 2)")));

        // An empty command fails like an unknown one and leaves the brackets empty.
        const McpServerConfig empty { "", {}, {} };
        EXPECT_EQ(call_mcp_server_tool(empty, "t", nullptr, BOUNDED),
            Result<nlohmann::json>(fail("Failed to spawn MCP server (): No such file or directory (os error 2)")));

        // The script would create this file. That it is missing afterwards shows that the bad
        // variable name was refused before anything ran.
        const auto marker = dir / "started";
        McpServerConfig bad_env = shell("touch '" + marker.string() + "'");
        bad_env.env = { { "A=B", "x" } };
        EXPECT_EQ(call_mcp_server_tool(bad_env, "t", nullptr, BOUNDED),
            Result<nlohmann::json>(fail("Failed to spawn MCP server (sh): invalid environment variable name \"A=B\"")));
        EXPECT_FALSE(std::filesystem::exists(marker));
    }

    // A process counts as gone when its stat file no longer exists or its state is Z, which means
    // it has ended and its parent has not collected it yet. The state letter stands two characters
    // after the bracket that closes the command name: in "123 (sleep) Z" the bracket is at 10 and
    // the letter at 12. The last bracket is searched for, because the name may contain brackets
    // itself.
    bool is_gone(int pid)
    {
        const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
    }

    // The process id the fake server wrote; none while it has written none.
    std::optional<int> pid_in(const std::filesystem::path& file)
    {
        int pid = 0;
        const std::string text = read_text(file);
        // Reading stops at the first character that is no digit, so the line feed written by echo
        // does no harm. An empty text gives an error and thus no process id.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
        if (error != std::errc {} || pid <= 0)
            return std::nullopt;
        return pid;
    }

    // The process id the fake server wrote, once it has; none when it was stopped before it could write it.
    std::optional<int> wait_for_pid(const std::filesystem::path& file)
    {
        // Looks up to 400 times, 25 ms apart, so it gives up after about 10 seconds.
        for (int i = 0; i < 400 && read_text(file).empty(); ++i)
            std::this_thread::sleep_for(25ms);
        return pid_in(file);
    }

    // A killed process does not vanish at the moment the signal is sent, so this allows about 10
    // seconds before it gives its verdict.
    bool eventually_gone(int pid)
    {
        for (int i = 0; i < 400 && !is_gone(pid); ++i)
            std::this_thread::sleep_for(25ms);
        return is_gone(pid);
    }

    TEST_F(FakeServers, ListingThatNeverEndsIsStoppedAtItsTimeLimit)
    {
        // The limit counts from the start, so on a busy machine it can pass before the server has started its
        // child: that run shows the stop but not that the child goes too, so the next run gets twice the time,
        // until the child was started before the limit. (No limit here is whole seconds, so each reads "N ms".)
        std::optional<int> pid;
        // Tries 300, 600, 1200 and so on up to 19200 ms; the next step, 38400 ms, is above 20
        // seconds and ends the loop. It stops earlier once a run has left a process id.
        for (auto limit = 300ms; !pid && limit <= 20s; limit *= 2) {
            // Each run has a file of its own, so an id cannot come from an earlier run.
            const auto pid_file = dir / ("pid after " + std::to_string(limit.count()));
            // The server starts a child that outlives the limit, notes its id and then waits for
            // it. Stopping the shell alone would leave that child running.
            auto listed = list_mcp_server_tools(
                shell("sleep 1000 & echo $! > '" + pid_file.string() + "'; cat >/dev/null; wait"),
                ExchangeLimits { nullptr, limit });
            EXPECT_EQ(listed,
                Result<nlohmann::json>(
                    fail("MCP server did not finish within " + std::to_string(limit.count()) + " ms and was stopped")));
            // The server has been reaped: what it wrote is all it will write.
            pid = pid_in(pid_file);
        }
        ASSERT_TRUE(pid) << "the server never started its child within the limit";
        EXPECT_TRUE(eventually_gone(*pid)) << "what the server started must go with it";
    }

    TEST_F(FakeServers, CallIsStoppedWhenTheRunIsCancelled)
    {
        const auto pid_file = dir / "pid";
        auto flag = std::make_shared<std::atomic<bool>>(false);
        // Cancels once the child's id is in the file, so the stop meets a server that has a
        // running child. The wait gives up after about 10 seconds, and the flag is then set all
        // the same, so the call is cancelled in that case too.
        std::thread stopper([&] {
            wait_for_pid(pid_file);
            flag->store(true);
        });
        auto called = call_mcp_server_tool(shell("sleep 1000 & echo $! > '" + pid_file.string() + "'; wait"), "t",
            nullptr, ExchangeLimits { flag, {} });
        // Joined before the first check that can leave the test, because destroying a thread that
        // was not joined ends the whole program.
        stopper.join();
        EXPECT_EQ(called, Result<nlohmann::json>(fail("MCP server was stopped: the run was cancelled")));
        const auto pid = wait_for_pid(pid_file);
        ASSERT_TRUE(pid) << "the run is cancelled only once the server has started its child";
        EXPECT_TRUE(eventually_gone(*pid));
    }

} // namespace
} // namespace kestrune
