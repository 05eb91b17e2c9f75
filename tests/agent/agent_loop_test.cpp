/*
 * Runs the agent loop from start to finish against a scripted model server. A test queues the
 * model's replies, runs a conversation, and then checks the answer, the trace and the requests
 * that reached the server. Replies are used up in the order they were queued, and messages_of(n)
 * gives the conversation sent with request n, counted from zero, so the queue has to match the
 * rounds a test expects. Tests that act in the middle of a run use start, which hands back a
 * future, and wait for a plan or a reply gate before touching the slot or the stop flag. The last
 * tests cover the reference list, first through append_references alone and then through a run.
 */
#include "agent_harness.hpp"

#include "agent/tool_catalogue.hpp"
#include "agent/tool_log.hpp"
#include "core/fs.hpp"

#include <regex>

namespace kestrune {
namespace {

    using namespace agent_test;

    // Builds text of a known byte length. One あ takes three bytes in UTF-8, so 30 copies after the
    // nine bytes of 要約し make 99 bytes, and 31 copies make 102.
    std::string repeat(std::string_view unit, std::size_t times)
    {
        std::string out;
        for (std::size_t i = 0; i < times; ++i)
            out += unit;
        return out;
    }

    // What the loop does with one reply, by its text, its tool-call list and whether a tool has answered in the
    // conversation: end with that reply as the answer, or send a nudge (and only the nudge) in a second request.
    TEST(AgentLoop, DecisionTableForRepliesWithoutToolCalls)
    {
        // Null stands for a reply with no tool-call list, the empty array for a list that is there
        // but holds nothing. The loop tells them apart: with no text, the first gets
        // summary_needed_nudge and the second summarize_nudge.
        const json ABSENT = nullptr;
        const json EMPTY = json::array();
        // These two lengths sit on either side of the limit for a short answer once a tool has
        // answered: 19 bytes draw a nudge, 20 bytes are accepted.
        const std::string nineteen(19, 'a');
        const std::string twenty(20, 'a');
        // Rows come in groups around a limit. A promise to summarize draws a nudge at 99 bytes but
        // not at 100 or more: "summarize " and 90 letters make exactly 100 and pass. Both limits
        // count bytes, so six kana (18 bytes) are too short and seven (21 bytes) are long enough.
        // Without a tool answer, neither shortness nor a promise matters.
        const struct {
            const char* what;
            std::string text;
            json tool_calls;
            bool tool_answered;
            std::string_view nudge; // empty: the reply is the final answer
        } cases[] = {
            { "99 bytes", std::string(99, 'a'), ABSENT, true, {} },
            { "100 bytes promising a summary", "summarize " + std::string(90, 'a'), ABSENT, true, {} },
            { "19 bytes after a tool", nineteen, ABSENT, true, ENGLISH_TEXTS.detailed_answer_nudge },
            { "19 bytes without a tool", nineteen, ABSENT, false, {} },
            { "20 bytes after a tool", twenty, ABSENT, true, {} },
            { "summarize in any case", "Let me SUMMARIZE the results for you.", ABSENT, true,
                ENGLISH_TEXTS.detailed_answer_nudge },
            { "summarize without a tool", "Let me summarize the results for you.", ABSENT, false, {} },
            { "Japanese summary promise", "結果を要約します", ABSENT, true, ENGLISH_TEXTS.detailed_answer_nudge },
            { "Japanese ordering promise", "情報を整理してお伝えします", ABSENT, true,
                ENGLISH_TEXTS.detailed_answer_nudge },
            { "six kana are 18 bytes", "あいうえおか", ABSENT, true, ENGLISH_TEXTS.detailed_answer_nudge },
            { "seven kana are 21 bytes", "あいうえおかき", ABSENT, true, {} },
            { "promise in 99 bytes", "要約し" + repeat("あ", 30), ABSENT, true, ENGLISH_TEXTS.detailed_answer_nudge },
            { "promise in 102 bytes", "要約し" + repeat("あ", 31), ABSENT, true, {} },
            { "no text, no tool calls", "", ABSENT, false, ENGLISH_TEXTS.summary_needed_nudge },
            { "no text, empty tool calls", "", EMPTY, false, ENGLISH_TEXTS.summarize_nudge },
            { "short text, empty tool calls", "ok", EMPTY, true, {} },
            { "tool calls not a list count as absent", "ok", json::object(), true,
                ENGLISH_TEXTS.detailed_answer_nudge },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // A fresh harness for each row keeps queued replies and request counts from carrying
            // over into the next one.
            AgentHarness h;
            h.server.enqueue_chat_message(c.text, c.tool_calls);
            // Queued for every row, though only nudged rows use it. In the others, the count of
            // one request shows that it was not asked for.
            h.server.enqueue_chat_message(LONG_ANSWER);
            std::vector<ChatMessage> messages = { message("user", "Tell me about kestrels") };
            // No tool runs in this test. A tool message in the starting conversation is enough for
            // the loop to treat a tool as having answered.
            if (c.tool_answered)
                messages.push_back(message("tool", "{\"found\":true}"));

            const auto response = h.run(messages);
            ASSERT_TRUE(response) << response.error();
            if (c.nudge.empty()) {
                EXPECT_EQ(response->answer, c.text);
                EXPECT_EQ(h.server.chat_requests().size(), 1U);
                continue;
            }
            EXPECT_EQ(response->answer, LONG_ANSWER);
            ASSERT_EQ(h.server.chat_requests().size(), 2U);
            // Only the nudge is added: the model's own reply does not enter the conversation.
            const json second = h.messages_of(1);
            // The two extra messages are the system prompt in front and the nudge at the end, so a
            // user message and a tool message become four.
            ASSERT_EQ(second.size(), messages.size() + 2);
            EXPECT_EQ(second.back(), (json { { "content", c.nudge }, { "role", "user" } }));
        }
    }

    // Each body is valid JSON but holds no usable text: no message, a number as content, an array,
    // a bare string. The loop takes them all as a reply with neither text nor tool calls, so they
    // get the same nudge as that row of the decision table.
    TEST(AgentLoop, RepliesThatAreNotChatMessagesReadAsEmpty)
    {
        for (const json& reply :
            { json { { "done", true } }, json { { "message", { { "content", 5 } } } }, json::array(), json("text") }) {
            SCOPED_TRACE(reply.dump());
            AgentHarness h;
            h.server.enqueue_chat(FakeReply::json(reply));
            h.server.enqueue_chat_message(LONG_ANSWER);
            const auto response = h.run({ message("user", "hi") });
            ASSERT_TRUE(response);
            EXPECT_EQ(h.messages_of(1).back()["content"], ENGLISH_TEXTS.summary_needed_nudge);
            // The unusable reply leaves just its raw step. The second raw step and the thought
            // belong to the long answer.
            EXPECT_EQ(kinds_of(response->trace), (std::vector<std::string> { "model_raw", "model_raw", "thought" }));
            // The raw step keeps the reply whatever its shape, indented for reading, so an odd
            // reply can still be seen in the trace.
            EXPECT_EQ(response->trace[0].content, write_json_indented(reply));
        }
    }

    // Checks the raw bytes as well as the parsed JSON, because parsing would hide the key order
    // and the spacing.
    TEST(AgentLoop, RequestBodyShape)
    {
        AgentHarness h;
        h.server.enqueue_chat_message(LONG_ANSWER);
        // The model name contains "llama", which is what makes the prompt end with LLAMA_SUFFIX in
        // the last check.
        ASSERT_TRUE(h.run({ message("user", "hi"), message("assistant", "Hello!") }, "llama3:8b"));

        const auto requests = h.server.chat_requests();
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].target, "/api/chat");
        EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
        // Compact, keys in ascending order everywhere, no streaming.
        const std::string& body = requests[0].body;
        EXPECT_TRUE(body.starts_with(R"({"messages":[{"content":"You are \"Kestrune\", a professional)")) << body;
        // Spans the join between the parts: the end of the system message, the caller's messages
        // in the order given, then the remaining top-level keys. Inside each message, content
        // comes before role for the same reason that messages comes before model.
        EXPECT_NE(body.find(R"(},{"content":"hi","role":"user"},{"content":"Hello!","role":"assistant"}],)"
                            R"("model":"llama3:8b","stream":false,"tools":[{"function":{"description":)"),
            std::string::npos);
        // The prompt does hold newlines, but JSON writes them as a backslash and an n. A real
        // newline byte could come only from indented output.
        EXPECT_EQ(body.find('\n'), std::string::npos);

        const json sent = requests[0].json_body();
        // The expected list is built from the enabled tools in the same configuration, so the
        // check still holds when tools are added or removed.
        EXPECT_EQ(sent["tools"], offered_tool_list(h.app.handle(), load_config(h.app.handle()).enabled_tools));
        const std::string prompt = sent["messages"][0]["content"];
        EXPECT_EQ(sent["messages"][0]["role"], "system");
        // The local date and time, then the model family's suffix.
        EXPECT_TRUE(
            std::regex_search(prompt, std::regex("\nCURRENT DATE: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n")));
        // The suffix has to be the very end of the prompt, with no newline after it.
        EXPECT_TRUE(prompt.ends_with(LLAMA_SUFFIX));
    }

    // The chat path is appended to the configured address as it stands. An address ending in "/"
    // therefore gives "//api/chat", and the slash is not trimmed.
    TEST(AgentLoop, BaseAddressEndingInSlashKeepsBothSlashes)
    {
        AgentHarness h(false, "/");
        // The handler is set on the path with two slashes, so a request to "/api/chat" would miss
        // it and the long answer would not come back from here.
        h.server.http().set_handler("//api/chat",
            [](const RecordedRequest&) { return FakeReply::json(FakeModelServer::chat_reply(LONG_ANSWER)); });
        const auto response = h.run({ message("user", "hi") });
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->answer, LONG_ANSWER);
        EXPECT_EQ(h.server.http().requests().at(0).target, "//api/chat");
    }

    // The first user message decides the language for the whole run. The system message before it
    // is passed over, and the later request for English changes nothing.
    TEST(AgentLoop, RunLanguageComesFromTheOldestUserMessage)
    {
        AgentHarness h;
        // An empty reply is used to draw a nudge, since the nudge's wording shows which language
        // the run chose.
        h.server.enqueue_chat_message("");
        h.server.enqueue_chat_message(LONG_ANSWER);
        ASSERT_TRUE(h.run({ message("system", "be brief"), message("user", "ハヤブサについて調べて"),
            message("assistant", "ok"), message("user", "Now in English please") }));
        const json first = h.messages_of(0);
        // Four messages from the caller and the built system prompt in front make five. The
        // caller's own system message is kept in second place and does not replace the built one.
        ASSERT_EQ(first.size(), 5U);
        EXPECT_EQ(first[1], (json { { "content", "be brief" }, { "role", "system" } }));
        const std::string prompt = first[0]["content"];
        EXPECT_NE(prompt.find("strategy in Japanese."), std::string::npos);
        EXPECT_EQ(h.messages_of(1).back()["content"], JAPANESE_TEXTS.summary_needed_nudge);

        // No messages at all: English, and only the system message goes out.
        AgentHarness empty;
        empty.server.enqueue_chat_message("");
        empty.server.enqueue_chat_message(LONG_ANSWER);
        ASSERT_TRUE(empty.run({}));
        EXPECT_EQ(empty.messages_of(0).size(), 1U);
        EXPECT_EQ(empty.messages_of(1).back()["content"], ENGLISH_TEXTS.summary_needed_nudge);
    }

    // A plan in the first reply pauses the run until the slot is answered. Approval puts the plan
    // and a nudge into the conversation and lets the next request go out.
    TEST(AgentLoop, PlanWaitsForApprovalThenGetsExecuted)
    {
        AgentHarness h;
        // The word is in mixed case and stands in the middle of the sentence, which shows that a
        // plan is recognized without regard to case and not just at the start.
        const std::string plan = "Here is my Plan: search for kestrels.";
        h.server.enqueue_chat_message(plan);
        h.server.enqueue_chat_message(LONG_ANSWER);
        // Started in the background because the run blocks on the approval, and this thread is the
        // one that has to give it.
        auto running = h.start({ message("user", "Tell me about kestrels") });
        ASSERT_TRUE(h.wait_for_plan());
        // One request while the plan waits: the loop asks the model nothing more before it has an
        // answer.
        EXPECT_EQ(h.server.chat_requests().size(), 1U);
        // Has to come after wait_for_plan, so that a plan is there to take the answer. The return
        // value confirms that one did.
        ASSERT_TRUE(h.slot->answer(true));

        const auto response = running.get();
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->answer, LONG_ANSWER);
        EXPECT_EQ(kinds_of(response->trace),
            (std::vector<std::string> {
                "model_raw", "plan", "approval_required", "user_action", "model_raw", "thought" }));
        EXPECT_EQ(response->trace[1].content, plan);
        EXPECT_EQ(response->trace[2].content, ENGLISH_TEXTS.plan_confirmation);
        EXPECT_EQ(response->trace[3].content, ENGLISH_TEXTS.approved_notice);

        // The plan and the nudge to execute it went to the model.
        const json second = h.messages_of(1);
        // System prompt, user message, plan and nudge make four.
        ASSERT_EQ(second.size(), 4U);
        EXPECT_EQ(second[2], (json { { "content", plan }, { "role", "assistant" } }));
        EXPECT_EQ(second[3], (json { { "content", ENGLISH_TEXTS.execute_plan_nudge }, { "role", "user" } }));

        // Every step went to the page as it was recorded, in order.
        const auto events = h.app.events().events_named("trace-step");
        ASSERT_EQ(events.size(), response->trace.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            // Each payload is compared with the recorded step as write_trace_step writes it, so
            // what the page is shown and what the run returns cannot drift apart.
            JsonWriter writer;
            write_trace_step(writer, response->trace[i]);
            EXPECT_EQ(events[i].payload_json, writer.text());
        }
        // The loop above would still pass if the writer changed its field names, because both
        // sides would change together. This literal pins the names and puts role before content,
        // unlike the ascending order of the request body.
        EXPECT_EQ(events[2].payload_json,
            R"({"role":"approval_required","content":"Research plan confirmed. Proceed with the research?"})");
    }

    // A refusal, a stop and the loss of the slot to another offer all end the run in the same way:
    // the fixed answer for a plan that was not approved, with the denial as the last step. The
    // reply carries a tool call beside the plan, so a run that went on regardless would show an
    // executor step.
    TEST(AgentLoop, RejectedOrAbandonedPlanEndsTheRun)
    {
        for (const char* how : { "rejected", "stopped", "displaced" }) {
            SCOPED_TRACE(how);
            AgentHarness h;
            h.server.enqueue_chat_message("PLAN: look it up",
                json::array({ FakeModelServer::tool_call("calculate", { { "expression", "1+1" } }) }));
            // The question is in Japanese, so the answer and the notice below come from the
            // Japanese table.
            auto running = h.start({ message("user", "調べて") });
            ASSERT_TRUE(h.wait_for_plan());
            if (std::string_view(how) == "rejected") {
                h.slot->answer(false);
            } else if (std::string_view(how) == "stopped") {
                // A stop answers the waiting plan: the run ends as not approved, not as interrupted.
                h.stop->store(true);
                // The flag is raised before the answer is given, so the loop is sure to find it
                // set when it wakes. In the other order, the outcome could depend on timing.
                h.slot->answer(false);
            } else {
                auto other = h.slot->offer(); // another run's plan takes the slot
                (void)other;
            }
            const auto response = running.get();
            ASSERT_TRUE(response);
            EXPECT_EQ(response->answer, JAPANESE_TEXTS.not_approved_answer);
            ASSERT_FALSE(response->trace.empty());
            EXPECT_EQ(response->trace.back(), (TraceStep { "user_action", std::string(JAPANESE_TEXTS.denied_notice) }));
            // None of the plan's tool calls ran, and nothing more was asked.
            EXPECT_EQ(kinds_of(response->trace),
                (std::vector<std::string> { "model_raw", "plan", "approval_required", "user_action" }));
            EXPECT_EQ(h.server.chat_requests().size(), 1U);
        }
    }

    TEST(AgentLoop, AutoApprovedPlanRunsItsToolCallsInOrder)
    {
        // The first argument switches on automatic approval. Nothing waits for an answer, so the
        // run can take place on this thread.
        AgentHarness h(true);
        h.server.enqueue_chat_message("PLAN: compute both",
            json::array({ FakeModelServer::tool_call("calculate", { { "expression", "1+1" } }, "c1"),
                FakeModelServer::tool_call("calculate", { { "expression", "2*3" } }, "c2") }));
        h.server.enqueue_chat_message(LONG_ANSWER);
        const auto response = h.run({ message("user", "compute") });
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->answer, LONG_ANSWER);
        // Steps 0 and 7 are compared with themselves because they hold the raw replies, which are
        // not spelled out here. The rest shows the order: each call is followed by its own output
        // before the next call begins, and approval_required does not appear.
        EXPECT_EQ(response->trace,
            (std::vector<TraceStep> {
                response->trace[0],
                { "plan", "PLAN: compute both" },
                { "user_action", std::string(ENGLISH_TEXTS.auto_approved_notice) },
                { "executor", R"(calculate: {"expression":"1+1"})" },
                { "tool_output", R"({"result":2.0})" },
                { "executor", R"(calculate: {"expression":"2*3"})" },
                { "tool_output", R"({"result":6.0})" },
                response->trace[7],
                { "thought", LONG_ANSWER },
            }));
        // An automatic approval waits for nobody, so no sender is left in the slot.
        EXPECT_FALSE(h.slot->holds_sender());
        // The assistant message carries the calls as received; each result answers its call.
        const json second = h.messages_of(1);
        // System prompt, user message, assistant message and two tool results make five. There is
        // no nudge to execute the plan, because the plan's own calls have already run.
        ASSERT_EQ(second.size(), 5U);
        EXPECT_EQ(second[2]["tool_calls"].size(), 2U);
        EXPECT_EQ(
            second[3], (json { { "content", R"({"result":2.0})" }, { "role", "tool" }, { "tool_call_id", "c1" } }));
        EXPECT_EQ(second[4]["tool_call_id"], "c2");
    }

    // A plan waits for approval only when it answers the first request. Here a tool call takes up
    // that first reply, so the later plan is recorded as a thought and no approval is asked for,
    // yet the model is still told to carry it out.
    TEST(AgentLoop, PlanAfterTheFirstRequestIsAThoughtButStillNudged)
    {
        AgentHarness h;
        h.server.enqueue_chat_message("", json::array({ FakeModelServer::tool_call("get_date_time", nullptr) }));
        h.server.enqueue_chat_message("New plan: dig deeper.");
        h.server.enqueue_chat_message(LONG_ANSWER);
        const auto response = h.run({ message("user", "hi") });
        ASSERT_TRUE(response);
        EXPECT_EQ(kinds_of(response->trace),
            (std::vector<std::string> {
                "model_raw", "executor", "tool_output", "model_raw", "thought", "model_raw", "thought" }));
        EXPECT_EQ(response->trace[1].content, "get_date_time: null");
        const json third = h.messages_of(2);
        // The plan stays in the conversation ahead of its nudge. This differs from the nudges in
        // the decision table, where the model's reply is left out.
        EXPECT_EQ(third[third.size() - 2], (json { { "content", "New plan: dig deeper." }, { "role", "assistant" } }));
        EXPECT_EQ(third.back()["content"], ENGLISH_TEXTS.execute_plan_nudge);
    }

    // Follows four calls from one reply through the trace, the next request and the log, which
    // treat large outputs and malformed calls differently.
    TEST(AgentLoop, ToolCallIdsArgumentsAndOutputs)
    {
        AgentHarness h;
        TempDir files;
        // {"content":"..."} is 14 bytes around the file's text.
        ASSERT_TRUE(write_file_atomic(files / "exact.txt", std::string(986, 'x')));
        ASSERT_TRUE(write_file_atomic(files / "over.txt", std::string(987, 'x')));
        // The ids are missing, missing, "call_7" and the number 9. A string is passed back as it
        // is, and the other three results go out under "default".
        const json calls = json::array({
            // Arguments given as a JSON text are passed on as that text, so no argument is found.
            { { "function", { { "name", "calculate" }, { "arguments", R"({"expression":"1+1"})" } } } },
            { { "function",
                { { "name", "read_file" }, { "arguments", { { "path", (files / "exact.txt").string() } } } } } },
            { { "function",
                  { { "name", "read_file" }, { "arguments", { { "path", (files / "over.txt").string() } } } } },
                { "id", "call_7" } },
            { { "function", { { "name", 5 } } }, { "id", 9 } },
        });
        h.server.enqueue_chat_message("", calls);
        h.server.enqueue_chat_message(LONG_ANSWER);
        const auto response = h.run({ message("user", "read") });
        ASSERT_TRUE(response) << response.error();

        const auto& trace = response->trace;
        // One raw step, a pair of executor and tool_output for each of the four calls, then the
        // raw step and the thought of the final answer: 1 + 8 + 2 = 11. Calls therefore sit at 1,
        // 3, 5 and 7, and their outputs at 2, 4, 6 and 8.
        ASSERT_EQ(trace.size(), 11U);
        EXPECT_EQ(trace[1].content, R"(calculate: "{\"expression\":\"1+1\"}")");
        EXPECT_EQ(trace[2].content, "Expression is required");
        EXPECT_EQ(trace[4].content.size(), 1000U); // shown whole
        // The wrapper's 14 bytes and 987 from the file make 1001, one more than the trace shows,
        // so the output is replaced by its size. The other file gives 14 + 986 = 1000 and is
        // shown.
        EXPECT_EQ(trace[6].content, "Output (1001 bytes)");
        // A name that is not a string reads as an empty name, and missing arguments as null. The
        // call still gets an executor step and an error output, so the model has a result for it.
        EXPECT_EQ(trace[7].content, ": null");
        EXPECT_EQ(trace[8].content, "Tool definition not found for: ");

        const json second = h.messages_of(1);
        // System prompt, user message, assistant message and four tool results make seven.
        ASSERT_EQ(second.size(), 7U);
        // The calls go back to the model exactly as they came, malformed ones included.
        EXPECT_EQ(second[2]["tool_calls"], calls);
        EXPECT_EQ(second[3],
            (json { { "content", "Expression is required" }, { "role", "tool" }, { "tool_call_id", "default" } }));
        EXPECT_EQ(second[4]["tool_call_id"], "default");
        EXPECT_EQ(second[5]["tool_call_id"], "call_7");
        EXPECT_EQ(second[5]["content"].get<std::string>().size(), 1001U); // the model gets it whole
        EXPECT_EQ(second[6]["tool_call_id"], "default");
        // Written with keys in ascending order.
        EXPECT_NE(h.server.chat_requests()[1].body.find(
                      R"({"content":"Expression is required","role":"tool","tool_call_id":"default"})"),
            std::string::npos);

        // Each call was logged with its input, whole output and status.
        const auto logs = get_logs();
        // Entries are counted from the end, so any that were logged earlier do no harm. The last
        // four are this reply's calls in order: size - 4 is the calculation, size - 2 the larger
        // file, and the last one the call without a name.
        ASSERT_GE(logs.size(), 4U);
        const ToolLogEntry& first = logs[logs.size() - 4];
        EXPECT_EQ(first.tool_name, "calculate");
        EXPECT_EQ(first.input, R"("{\"expression\":\"1+1\"}")");
        EXPECT_EQ(first.output, "Expression is required");
        EXPECT_EQ(first.status, "error");
        EXPECT_EQ(logs[logs.size() - 2].output.size(), 1001U);
        EXPECT_EQ(logs[logs.size() - 2].status, "success");
        EXPECT_EQ(logs.back().input, "null");
    }

    // Covers both ways to reach the limit of ten requests: a model that keeps calling tools, and a
    // model that keeps sending nothing.
    TEST(AgentLoop, TenthRequestEndsTheRun)
    {
        AgentHarness calls;
        // Every request gets another tool call in reply, so nothing but the limit can end this
        // run.
        calls.server.set_chat_handler([](const RecordedRequest&) {
            return FakeReply::json(FakeModelServer::chat_reply(
                "step", json::array({ FakeModelServer::tool_call("calculate", { { "expression", "1" } }) })));
        });
        const auto busy = calls.run({ message("user", "go") });
        ASSERT_TRUE(busy);
        EXPECT_EQ(busy->answer, ROUNDS_EXHAUSTED_ANSWER);
        EXPECT_EQ(calls.server.chat_requests().size(), 10U);
        // The calls in the tenth reply are still carried out before the run gives up, which is why
        // a tool output comes last.
        EXPECT_EQ(busy->trace.back().role, "tool_output");

        // Silent replies: the tenth is the final answer, empty; with fetched pages only the references remain.
        AgentHarness silent;
        const std::string page = silent.server.http().url("/page.html");
        silent.server.http().set_handler(
            "/page.html", [](const RecordedRequest&) { return FakeReply::html("<body>text</body>"); });
        silent.server.enqueue_chat_message(
            "", json::array({ FakeModelServer::tool_call("fetch_web_page", { { "url", page } }) }));
        // The queued reply is used first and makes the run fetch the page. After that, this
        // handler answers the other nine requests with empty text.
        silent.server.set_chat_handler(
            [](const RecordedRequest&) { return FakeReply::json(FakeModelServer::chat_reply("")); });
        const auto quiet = silent.run({ message("user", "go") });
        ASSERT_TRUE(quiet);
        EXPECT_EQ(silent.server.chat_requests().size(), 10U);
        // The tenth reply has no tool calls, so its empty text becomes the answer in place of
        // ROUNDS_EXHAUSTED_ANSWER, and the reference block is added to it.
        EXPECT_EQ(quiet->answer, "\n\n----- \n**References:**\n1. [" + page + "](" + page + ")\n");
        EXPECT_EQ(silent.messages_of(9).back()["content"], ENGLISH_TEXTS.summary_needed_nudge);
    }

    // Once the server has answered, even badly, the run succeeds with an answer that describes the
    // problem. It returns an error only when the request could not be sent, as the next test
    // shows.
    TEST(AgentLoop, RepliesThatAreNotJsonOrErrorStatusesEndWithModelError)
    {
        FakeReply truncated = FakeReply::json(FakeModelServer::chat_reply(LONG_ANSWER));
        // Cuts the body after ten bytes, so reading it fails before there is anything to parse.
        // That gives a different message from a complete body that is not JSON.
        truncated.truncate_after = 10;
        // A raw step appears in the rows whose body parses as JSON, even under an error status;
        // the others leave the trace empty. The server's own text is used when the JSON has it
        // under "error". Otherwise the answer names the status and its reason.
        const struct {
            const char* what;
            FakeReply reply;
            std::string answer_prefix;
            std::vector<std::string> kinds;
        } cases[] = {
            { "not JSON", FakeReply::text("<html>busy</html>", "text/html"),
                "Model Error: error decoding response body", {} },
            { "broken off", truncated, "Model Error: error reading response body for url (", {} },
            // The server's own error text, at once: the model cannot answer this request however often it is sent.
            { "error status with the server's text", FakeReply::json({ { "error", "model 'nope' not found" } }, 404),
                "Model Error: model 'nope' not found", { "model_raw" } },
            { "error status without JSON", FakeReply::text("bad gateway", "text/plain", 502),
                "Model Error: 502 Bad Gateway", {} },
            { "error status with other JSON", FakeReply::json(FakeModelServer::chat_reply(LONG_ANSWER), 500),
                "Model Error: 500 Internal Server Error", { "model_raw" } },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            AgentHarness h;
            h.server.enqueue_chat(c.reply);
            // Left unused: the count of one request below shows that the loop does not try again.
            h.server.enqueue_chat_message(LONG_ANSWER);
            const auto response = h.run({ message("user", "hi") });
            ASSERT_TRUE(response) << response.error();
            EXPECT_TRUE(response->answer.starts_with(c.answer_prefix)) << response->answer;
            // The message for a broken-off body goes on with the address, which belongs to this
            // harness's server, so only its beginning can be compared. The other messages have to
            // match in full.
            if (std::string_view(c.what) != "broken off") {
                EXPECT_EQ(response->answer, c.answer_prefix);
            }
            EXPECT_EQ(kinds_of(response->trace), c.kinds);
            EXPECT_EQ(h.server.chat_requests().size(), 1U);
        }
    }

    TEST(AgentLoop, RequestThatCannotBeSentFailsTheRun)
    {
        AgentHarness h;
        // Nothing listens on this port, so the connection is refused before any reply can exist.
        const std::string base = "http://127.0.0.1:" + std::to_string(unused_local_port());
        h.configure([&](AppConfig& config) { config.ollama_base_url = base; });
        const auto response = h.run({ message("user", "hi") });
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error(), "error sending request for url (" + base + "/api/chat): connection refused");
    }

    TEST(AgentLoop, StopAbandonsTheChatRequestInFlight)
    {
        AgentHarness h;
        // The gate holds the reply back, which makes it certain that the request is in flight when
        // the flag is raised.
        auto gate = std::make_shared<ReplyGate>();
        FakeReply held = FakeReply::json(FakeModelServer::chat_reply(LONG_ANSWER));
        held.gate = gate;
        h.server.enqueue_chat(held);
        auto running = h.start({ message("user", "hi") });
        ASSERT_TRUE(gate->wait_until_reached());
        h.stop->store(true);
        // The gate is still closed here, so the run can end in time only by giving up the request.
        // The limit turns a hang into a failure.
        ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
        const auto response = running.get();
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->answer, INTERRUPTED_ANSWER);
        // No reply came in, so not even a raw step was recorded.
        EXPECT_TRUE(response->trace.empty());
        // Opened last, after the run is over, so the held reply cannot be what ended it.
        gate->open();
    }

    // A stop cuts short the fetch in progress, which becomes an error output like that of any
    // failed tool. The remaining calls of the same reply still run, and the run ends before
    // another request goes to the model.
    TEST(AgentLoop, StopDuringAToolCallLetsTheReplysOtherCallsRunThenInterrupts)
    {
        AgentHarness h;
        auto gate = std::make_shared<ReplyGate>();
        FakeReply page = FakeReply::html("<body>slow page</body>");
        page.gate = gate;
        h.server.http().enqueue("/slow.html", page);
        const std::string url = h.server.http().url("/slow.html");
        // Text that comes together with tool calls is recorded as a thought ahead of them, which
        // accounts for the second step in the trace below.
        h.server.enqueue_chat_message("Reading.",
            json::array({ FakeModelServer::tool_call("fetch_web_page", { { "url", url } }),
                FakeModelServer::tool_call("calculate", { { "expression", "3*3" } }) }));
        h.server.enqueue_chat_message(LONG_ANSWER);

        auto running = h.start({ message("user", "read the page") });
        ASSERT_TRUE(gate->wait_until_reached());
        h.stop->store(true);
        ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
        const auto response = running.get();
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->answer, INTERRUPTED_ANSWER);
        EXPECT_EQ(kinds_of(response->trace),
            (std::vector<std::string> {
                "model_raw", "thought", "executor", "tool_output", "executor", "tool_output" }));
        EXPECT_EQ(response->trace[3].content, "error sending request for url (" + url + "): request cancelled");
        // The calculation started after the flag was raised, and it still gave its result.
        EXPECT_EQ(response->trace[5].content, R"({"result":9.0})");
        EXPECT_EQ(h.server.chat_requests().size(), 1U);
        gate->open();
    }

    // Walks through a whole research run: the model searches, fetches the hit and answers. A
    // second server plays the web, so its requests stay apart from the chat requests.
    TEST(AgentLoop, SearchThenFetchEndsWithThePageInTheReferences)
    {
        AgentHarness h;
        FakeHttpServer web;
        const std::string page = web.url("/kestrels.html");
        // Returns one hit whose link leads to the page served by the next handler, so that the
        // second call can fetch what the first one found.
        web.set_handler("/search", [page](const RecordedRequest&) {
            return FakeReply::html("<div><a class=\"result__a\" rel=\"noopener\" href=\"" + page
                + "\">All about kestrels</a><div class=\"result__snippet\">Kestrels hover.</div></div>");
        });
        web.set_handler("/kestrels.html", [](const RecordedRequest&) {
            return FakeReply::html("<html><body><h1>Kestrels</h1><p>Kestrels hover while hunting.</p></body></html>");
        });
        // The query takes the place of the braces: "kestrel" reaches the server as q=kestrel, as
        // the last check shows.
        h.configure([&](AppConfig& config) { config.search_endpoint_url = web.url("/search?q={}"); });

        // At 40 bytes and with no promise to summarize, this passes the limits that apply after a
        // tool has answered, so it ends the run without a nudge.
        const std::string answer = "Kestrels hover while they hunt for prey.";
        h.server.enqueue_chat_message(
            "", json::array({ FakeModelServer::tool_call("web_search", { { "query", "kestrel" } }) }));
        h.server.enqueue_chat_message(
            "", json::array({ FakeModelServer::tool_call("fetch_web_page", { { "url", page } }) }));
        h.server.enqueue_chat_message(answer);
        const auto response = h.run({ message("user", "How do kestrels hunt?") });
        ASSERT_TRUE(response) << response.error();

        EXPECT_EQ(response->answer, answer + "\n\n----- \n**References:**\n1. [" + page + "](" + page + ")\n");
        // The model saw the hit, then the page's text.
        EXPECT_NE(h.messages_of(1).back()["content"].get<std::string>().find(page), std::string::npos);
        // The tool returns the page's text without its markup, with the heading and the paragraph
        // joined by a space. The address goes along with it.
        const json page_result = { { "content", "Kestrels Kestrels hover while hunting." }, { "url", page } };
        EXPECT_EQ(h.messages_of(2).back()["content"], page_result.dump());
        EXPECT_EQ(web.requests_to("/search").at(0).query, "q=kestrel");
    }

    TEST(References, SortedUniqueWithTheAnswersLanguage)
    {
        // With no addresses, the answer comes back unchanged, without an empty header.
        EXPECT_EQ(append_references("Done.", {}), "Done.");
        const std::set<std::string> urls
            = { "https://b.example/", "https://B.example/", "https://a.example/x", "https://a.example/" };
        // The order follows byte values: "B" (0x42) comes before "a" (0x61) and "b" (0x62), and an
        // address comes before a longer one that begins with it. Two addresses that differ only in
        // case remain two entries.
        EXPECT_EQ(append_references("Done.", urls),
            "Done.\n\n----- \n**References:**\n"
            "1. [https://B.example/](https://B.example/)\n"
            "2. [https://a.example/](https://a.example/)\n"
            "3. [https://a.example/x](https://a.example/x)\n"
            "4. [https://b.example/](https://b.example/)\n");
        EXPECT_EQ(
            append_references("完了しました。", { "u" }), "完了しました。\n\n----- \n**参照ソース:**\n1. [u](u)\n");
        // Bytes, not characters: a URL with an accented letter sorts after every ASCII one.
        const std::set<std::string> accented = { "https://é.example/", "https://z.example/" };
        // The first byte of é is 0xC3, above z at 0x7A. An empty answer still gets the whole
        // block, starting with its two newlines.
        EXPECT_EQ(append_references("", accented),
            "\n\n----- \n**References:**\n1. [https://z.example/](https://z.example/)\n"
            "2. [https://é.example/](https://é.example/)\n");
    }

    // Only addresses given to fetch_web_page as a string are listed. Of the five calls, the
    // repeated one adds nothing, the number 5 is left out, and so is the address given to
    // web_search. Two entries remain.
    TEST(References, FetchedPagesOfARunListedOnceInTheAnswersLanguage)
    {
        AgentHarness h;
        // Answers paths that have no handler of their own, so both spellings of the address can be
        // fetched.
        h.server.http().set_fallback([](const RecordedRequest&) { return FakeReply::html("<body>page</body>"); });
        // The two addresses differ only in the case of the last letter, so the one fetched second
        // is listed first: "B" sorts before "b".
        const std::string lower = h.server.http().url("/b");
        const std::string upper = h.server.http().url("/B");
        h.server.enqueue_chat_message("",
            json::array({ FakeModelServer::tool_call("fetch_web_page", { { "url", lower } }),
                FakeModelServer::tool_call("fetch_web_page", { { "url", upper } }),
                FakeModelServer::tool_call("fetch_web_page", { { "url", lower } }),
                FakeModelServer::tool_call("fetch_web_page", { { "url", 5 } }),
                FakeModelServer::tool_call("web_search", { { "url", "https://x/" } }) }));
        h.server.enqueue_chat_message("ハヤブサは速い鳥です。調査しました。");
        // An English run whose answer is Japanese gets the Japanese header.
        const auto response = h.run({ message("user", "falcons?") });
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->answer,
            "ハヤブサは速い鳥です。調査しました。\n\n----- \n**参照ソース:**\n1. [" + upper + "](" + upper + ")\n2. ["
                + lower + "](" + lower + ")\n");
    }

} // namespace
} // namespace kestrune
