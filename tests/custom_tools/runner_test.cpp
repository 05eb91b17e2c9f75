/*
 * Runs custom tools end to end through call_custom_tool and compares the whole Result, value or
 * error text. A test writes definitions and scripts into the tool folder with put, building the
 * JSON with script_tool or server_tool, and then asks for a tool by name. Scripts run under real
 * node and python interpreters, while servers are small sh programs that answer with one JSON-RPC
 * line. Files must be in place before the call, and a changed PATH lasts only as long as its
 * ScopedEnv. The two cancellation tests share an atomic flag with a second thread that raises it
 * once the child has written its pid.
 */
#include "custom_tools_fixture.hpp"

#include "core/process.hpp"

#include <atomic>
#include <thread>

namespace kestrune {
namespace {

    using namespace std::chrono_literals;
    using Runner = CustomToolsTest;

    // The runtime "absent" leaves the key out of the definition, whereas an empty string is stored
    // as it is. The two differ: without the key the script runs under node, but "" is refused as
    // an unsupported runtime.
    std::string script_tool(const std::string& name, const std::string& script, const std::string& runtime)
    {
        nlohmann::json d = { { "name", name }, { "description", "" }, { "tool_type", "script" },
            { "input_schema", nlohmann::json::object() }, { "script", script } };
        if (runtime != "absent")
            d["runtime"] = runtime;
        return d.dump();
    }

    // Both cache and reply_result are JSON texts. The cache is parsed here, so malformed text
    // throws in the test itself; the reply is pasted into a single-quoted shell string and must
    // not contain a single quote. The cat reads standard input to its end, so the reply appears
    // only after the caller has closed the server's input.
    std::string server_tool(const std::string& name, const std::string& cache, const std::string& reply_result)
    {
        nlohmann::json d = { { "name", name }, { "description", "" }, { "tool_type", "mcp" },
            { "input_schema", nlohmann::json::object() },
            { "mcp_config",
                { { "command", "sh" },
                    { "args", { "-c", "cat >/dev/null; echo '{\"id\":1,\"result\":" + reply_result + "}'" } },
                    { "env", nlohmann::json::object() } } },
            { "mcp_tools_cache", nlohmann::json::parse(cache) } };
        return d.dump();
    }

    // Arguments left out are sent as JSON null, and the last nullptr means that there is no stop
    // flag.
    Result<nlohmann::json> call(const TestApp& app, const std::string& name, const nlohmann::json& arguments = nullptr)
    {
        return call_custom_tool(app.handle(), name, arguments, nullptr);
    }

    // Gives a failed Result of the same type that call returns, so EXPECT_EQ can compare success
    // or failure, and the text, in one step.
    Result<nlohmann::json> error(std::string text)
    {
        return fail(std::move(text));
    }

    TEST_F(Runner, ScriptRunsInBothRuntimes)
    {
        // Standard output that parses as JSON becomes the result itself, and other text is wrapped
        // as {"output": text}. A non-zero exit code discards standard output and reports standard
        // error, even when the output was valid JSON. Bytes that are not UTF-8 become U+FFFD: 61
        // FF 0A turns into "a", EF BF BD and a newline, and in 62 C3 28 only the C3 is replaced,
        // because 28 does not continue it.
        const struct {
            const char* label;
            std::string node;
            std::string python;
            Result<nlohmann::json> expected;
        } cases[] = {
            { "a number", "console.log(42)", "print(42)", nlohmann::json(42) },
            { "an object", "console.log(JSON.stringify({b: [1, 'x'], a: null}))",
                "import json; print(json.dumps({'b': [1, 'x'], 'a': None}))",
                nlohmann::json::parse(R"({"a":null,"b":[1,"x"]})") },
            { "a plain sentence", "console.log('The weather is fine.')", "print('The weather is fine.')",
                nlohmann::json { { "output", "The weather is fine.\n" } } },
            { "nothing at all", "", "", nlohmann::json { { "output", "" } } },
            { "output that is not UTF-8", "process.stdout.write(Buffer.from([0x61, 0xff, 0x0a]))",
                "import sys; sys.stdout.buffer.write(b'a\\xff\\n')",
                nlohmann::json { { "output", "a\xEF\xBF\xBD\n" } } },
            { "exit code 1, silent", "process.exit(1)", "import sys; sys.exit(1)", error("Custom tool error: ") },
            { "JSON, then exit code 2", "console.log('{}'); console.error('went wrong'); process.exit(2)",
                "import sys; print('{}'); sys.stderr.write('went wrong\\n'); sys.exit(2)",
                error("Custom tool error: went wrong\n") },
            { "error output not UTF-8", "process.stderr.write(Buffer.from([0x62, 0xc3, 0x28])); process.exit(5)",
                "import sys; sys.stderr.buffer.write(b'b\\xc3('); sys.exit(5)",
                error("Custom tool error: b\xEF\xBF\xBD(") },
            { "error output after exit code 0 is dropped", "console.error('noise'); console.log('[1]')",
                "import sys; sys.stderr.write('noise'); print('[1]')", nlohmann::json::parse("[1]") },
        };
        // The counter runs on across cases and runtimes, so no two tools share a name or a script
        // file: the second case gets tool3.js for node and tool4.py for python. Earlier
        // definitions stay in the folder, where a repeated name would make the lookup ambiguous.
        int i = 0;
        for (const auto& c : cases) {
            for (const std::string runtime : { "node", "python" }) {
                const std::string name = "tool" + std::to_string(++i);
                const std::string file = name + (runtime == "node" ? ".js" : ".py");
                put(file, runtime == "node" ? c.node : c.python);
                put(name + ".json", script_tool(name, file, runtime));
                auto result = call(app, name);
                EXPECT_EQ(result, c.expected)
                    << c.label << " (" << runtime << "): " << (result ? result->dump() : result.error());
            }
        }
    }

    TEST_F(Runner, ScriptGetsItsPathAndTheArgumentsAsCompactJson)
    {
        put("echo.py", "import sys, json; print(json.dumps(sys.argv))");
        put("echo.json", script_tool("echo", "echo.py", "python"));
        const std::string path = (folder() / "echo.py").string();
        const struct {
            nlohmann::json arguments;
            std::string text;
        } cases[] = {
            { nullptr, "null" },
            { nlohmann::json::parse(R"({"zeta":1,"alpha":{"y":[1.5,true],"x":"a b"}})"),
                R"({"alpha":{"x":"a b","y":[1.5,true]},"zeta":1})" },
            { "say \"hi\" 日本", R"("say \"hi\" 日本")" },
            { nlohmann::json::object(), "{}" },
        };
        for (const auto& c : cases) {
            auto result = call(app, "echo", c.arguments);
            // The script prints its sys.argv, so the result is an array of exactly two strings:
            // the full path of the script and the JSON text. An extra argument would make the
            // comparison fail.
            EXPECT_EQ(result, nlohmann::json({ path, c.text })) << (result ? result->dump() : result.error());
        }
    }

    TEST_F(Runner, RuntimeDefaultsToNode)
    {
        // Only node has process.versions.node, so the answer "string" shows which interpreter ran
        // the script.
        put("v.js", "console.log(JSON.stringify(typeof process.versions.node))");
        put("v.json", script_tool("v", "v.js", "absent"));
        EXPECT_EQ(call(app, "v"), nlohmann::json("string"));
    }

    TEST_F(Runner, ScriptErrorsInTheOrderTheyAreChecked)
    {
        put("exists.js", "console.log(1)");
        std::filesystem::create_directories(app.data_dir());
        // This file exists so that the "../outside.js" case is about a name that leads out of the
        // folder, not just about a file that is absent. The directory is created first because an
        // ofstream does not create one.
        std::ofstream(app.data_dir() / "outside.js") << "console.log('escaped')";
        // The order shows in the pairs: gone.js with runtime "ruby" reports the script, so the
        // file is looked for before the runtime is judged. A missing "script" key has its own
        // message, while an empty file name counts as not found. Runtime names match exactly, so
        // "Node" and "python3" are refused.
        const struct {
            std::string definition;
            std::string error;
        } cases[] = {
            { R"({"name":"t","description":"","tool_type":"script","input_schema":{}})", "Script filename is missing" },
            { script_tool("t", "gone.js", "node"), "Script not found: gone.js" },
            { script_tool("t", "gone.js", "ruby"), "Script not found: gone.js" },
            { script_tool("t", "../outside.js", "node"), "Script not found: ../outside.js" },
            { script_tool("t", "", "node"), "Script not found: " },
            { script_tool("t", "exists.js", "Node"), "Unsupported runtime: Node" },
            { script_tool("t", "exists.js", "python3"), "Unsupported runtime: python3" },
            { script_tool("t", "exists.js", ""), "Unsupported runtime: " },
        };
        for (const auto& c : cases) {
            put("t.json", c.definition);
            EXPECT_EQ(call(app, "t"), error(c.error)) << c.definition;
        }
    }

    TEST_F(Runner, RuntimeThatCannotBeStarted)
    {
        put("t.js", "console.log(1)");
        put("t.json", script_tool("t", "t.js", "node"));
        // PATH now names a directory that this test does not create, so no node can be found
        // there. Definition, script and runtime are valid, which leaves starting the process as
        // the only step that can fail.
        ScopedEnv path("PATH", (app.root() / "empty").string());
        EXPECT_EQ(call(app, "t"), error("Failed to execute custom tool: No such file or directory (os error 2)"));
    }

    // Debian installs Python 3 as "python3" alone; some systems have only "python". A search path with the real
    // interpreter under one name or the other, and one where "python" is another program altogether.
    TEST_F(Runner, PythonScriptsRunUnderEitherNameOfTheInterpreterPython3First)
    {
        // Asks for the interpreter's own path before PATH is changed. The end='' keeps a newline
        // out of the path, and the path has to be absolute because a relative symlink target would
        // be resolved from the bin directory that holds the link.
        ProcessOptions ask;
        ask.program = "python3";
        ask.args = { "-c", "import sys; print(sys.executable, end='')" };
        const auto interpreter = run_process(ask);
        ASSERT_TRUE(interpreter && interpreter->exit_code == 0);
        const std::filesystem::path real = interpreter->stdout_bytes;
        ASSERT_TRUE(real.is_absolute()) << real;

        put("answer.py", "print(42)");
        put("answer.json", script_tool("answer", "answer.py", "python"));
        const struct {
            const char* what;
            bool python3;
            bool python;
            bool python_is_another_program;
        } cases[] = {
            { "python3 only", true, false, false },
            { "python only", false, true, false },
            { "both, python being another program", true, true, true },
        };
        int n = 0;
        for (const auto& c : cases) {
            const std::filesystem::path bin = app.root() / ("bin" + std::to_string(++n));
            std::filesystem::create_directories(bin);
            if (c.python3)
                std::filesystem::create_symlink(real, bin / "python3");
            if (c.python_is_another_program) {
                std::ofstream(bin / "python") << "#!/bin/sh\necho '\"not Python 3\"'\n";
                std::filesystem::permissions(bin / "python", std::filesystem::perms::owner_all);
            } else if (c.python) {
                std::filesystem::create_symlink(real, bin / "python");
            }
            // The bin directory is the whole search path for this round, and the old value returns
            // when the round ends.
            const ScopedEnv path("PATH", bin.string());
            const auto result = call(app, "answer");
            EXPECT_EQ(result, nlohmann::json(42)) << c.what << ": " << (result ? result->dump() : result.error());
        }
    }

    TEST_F(Runner, WhichDefinitionServesAName)
    {
        put("script.js", "console.log(JSON.stringify('script'))");
        // Of the four cache entries only the first is an object with a text name, so only "lookup"
        // can be called. The string, the numeric name and the entry without a name are passed over
        // and do not spoil the rest of the list.
        put("a.json", server_tool("srv", R"([{"name":"lookup"},"plain text",{"name":7},{"title":"x"}])", "\"server\""));
        put("b.json", script_tool("runner", "script.js", "node"));
        put("c.json", server_tool("null-cache", "null", "1"));
        put("d.json", server_tool("object-cache", R"({"name":"inside"})", "1"));
        put("e.json", server_tool("text-cache", R"(["texts"])", "1"));
        put("upper.JSON", script_tool("hidden", "script.js", "node"));
        put("f.json",
            R"({"name":"bare","description":"","tool_type":"mcp","input_schema":{},)"
            R"("mcp_tools_cache":[{"name":"bare"}]})");

        EXPECT_EQ(call(app, "lookup"), nlohmann::json("server"));
        EXPECT_EQ(call(app, "runner"), nlohmann::json("script"));
        // A server's own name, such as "srv", is not callable; only names in its cache are. A
        // cache that is null, an object or a list of strings offers nothing, a definition needs
        // the lower-case .json extension, and names are case-sensitive.
        for (const std::string name : { "srv", "null-cache", "inside", "texts", "hidden", "plain text", "Runner", "" })
            EXPECT_EQ(call(app, name), error("Tool definition not found for: " + name)) << name;
        // The cache entry makes "bare" a known tool, so the lookup succeeds and the error comes
        // from the later step that needs mcp_config.
        EXPECT_EQ(call(app, "bare"), error("MCP configuration is missing"));
    }

    TEST_F(Runner, FirstDefinitionInListingOrderWins)
    {
        put("one.js", "console.log(JSON.stringify('one'))");
        put("two.js", "console.log(JSON.stringify('two'))");
        put("one.json", script_tool("same", "one.js", "node"));
        put("two.json", server_tool("other", R"([{"name":"same"}])", "\"two\""));
        // The order of directory_iterator is unspecified, so the test finds the first definition
        // itself. Each tool answers with the stem of its definition file: if two.json is listed
        // first, the expected result is "two".
        std::string first;
        for (const auto& entry : std::filesystem::directory_iterator(folder()))
            if (entry.path().extension() == ".json") {
                first = entry.path().stem().string();
                break;
            }
        EXPECT_EQ(call(app, "same"), nlohmann::json(first));
    }

    TEST_F(Runner, ServerToolGetsTheNameAndArgumentsAndItsErrorsPassUnchanged)
    {
        // Element 1 of args is the script text after "-c", so replacing it swaps the server's
        // behaviour and keeps the rest of the definition. The whole input is echoed as the result,
        // which also proves that the tools/call request is the only message sent.
        nlohmann::json d = nlohmann::json::parse(server_tool("srv", R"([{"name":"tell"},{"name":"broken"}])", "null"));
        // Echo back the request as the result, and answer "broken" with an error.
        d["mcp_config"]["args"][1] = R"(req=$(cat); case "$req" in
  *broken*) echo '{"id":1,"error":{"message":"boom","code":-32000}}' ;;
  *) printf '{"id":1,"result":%s}\n' "$req" ;;
esac)";
        put("srv.json", d.dump());
        EXPECT_EQ(call(app, "tell", { { "q", "x" } }),
            nlohmann::json::parse(
                R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"q":"x"},"name":"tell"}})"));
        // The server's error object is carried whole in the message. Its keys come out sorted, so
        // "code" precedes "message" although the server wrote them the other way round.
        EXPECT_EQ(call(app, "broken"), error(R"(MCP Error: {"code":-32000,"message":"boom"})"));
    }

    TEST_F(Runner, NoFolderYet)
    {
        // A missing tool is an ordinary lookup error here, and the folder is there after the call.
        // Without a data directory the call fails earlier, with a different message.
        EXPECT_EQ(call(app, "anything"), error("Tool definition not found for: anything"));
        EXPECT_TRUE(std::filesystem::is_directory(folder()));
        TestApp lost(TestApp::Options { .data_dir = false });
        EXPECT_EQ(call(lost, "anything"), error("Failed to get data dir: unknown path"));
    }

    TEST_F(Runner, StoppedRunKillsAScriptThatNeverEnds)
    {
        const auto pid_file = app.root() / "pid";
        // Dumping the path as JSON quotes and escapes it, which also makes it a valid Python
        // string literal. The file object is dropped right after the write, so CPython flushes the
        // pid before the sleep begins.
        put("forever.py",
            "import os, time\nopen(" + nlohmann::json(pid_file.string()).dump()
                + ", 'w').write(str(os.getpid()))\ntime.sleep(1000)\n");
        put("forever.json", script_tool("forever", "forever.py", "python"));
        auto flag = std::make_shared<std::atomic<bool>>(false);
        // Waits until the pid can be read, so that the cancellation hits a running script and not
        // one still starting. The wait ends after 400 rounds of 25 ms, about 10 seconds, and
        // raises the flag anyway, so a script that fails to write its pid cannot hold up the test.
        std::thread stopper([&] {
            for (int i = 0; i < 400 && read_text(pid_file).empty(); ++i)
                std::this_thread::sleep_for(25ms);
            flag->store(true);
        });
        auto result = call_custom_tool(app.handle(), "forever", nullptr, flag);
        stopper.join();
        EXPECT_EQ(result, error("Custom tool was stopped: the run was cancelled"));
        // A killed but unreaped process would still have a stat file, so empty text means that the
        // child is gone and was waited for. With no pid written the path would be /proc//stat, the
        // system-wide file, which is not empty, and the check would fail.
        EXPECT_TRUE(read_text("/proc/" + read_text(pid_file) + "/stat").empty()) << "the script still runs";
    }

    TEST_F(Runner, ScriptThatNeverStopsWritingIsStoppedAtTheOutputLimit)
    {
        // Writes of 65536 bytes reach 64 MiB after 1024 rounds, and the next one exceeds it. The
        // loop has no end of its own, so the call can return only because the script was stopped.
        put("chatty.py", "import sys\nwhile True:\n    sys.stdout.write('x' * 65536)\n");
        put("chatty.json", script_tool("chatty", "chatty.py", "python"));
        EXPECT_EQ(call(app, "chatty"),
            error("Failed to execute custom tool: the script wrote more than 64 MiB and was stopped"));
    }

    TEST_F(Runner, StoppedRunKillsAServerThatNeverEnds)
    {
        nlohmann::json d = nlohmann::json::parse(server_tool("srv", R"([{"name":"hang"}])", "null"));
        // The shell writes its own pid ($$) and then sleeps without answering, so the call is
        // waiting for a reply when the flag is raised. The file is the sign that the server has
        // started.
        d["mcp_config"]["args"][1] = "echo $$ > '" + (app.root() / "pid").string() + "'; sleep 1000";
        put("srv.json", d.dump());
        auto flag = std::make_shared<std::atomic<bool>>(false);
        std::thread stopper([&] {
            for (int i = 0; i < 400 && read_text(app.root() / "pid").empty(); ++i)
                std::this_thread::sleep_for(25ms);
            flag->store(true);
        });
        auto result = call_custom_tool(app.handle(), "hang", nullptr, flag);
        stopper.join();
        EXPECT_EQ(result, error("MCP server was stopped: the run was cancelled"));
    }

} // namespace
} // namespace kestrune
