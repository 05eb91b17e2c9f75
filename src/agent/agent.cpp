#include "agent/agent.hpp"

#include "agent/agent_texts.hpp"
#include "agent/tool_catalogue.hpp"
#include "agent/tool_log.hpp"
#include "agent/tool_router.hpp"
#include "core/http.hpp"
#include "core/time.hpp"
#include "settings/config.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace kestrune {

namespace {

    // A reply without tool calls of at least this many bytes is taken as the final answer.
    constexpr std::size_t FINAL_ANSWER_MIN_BYTES = 100;
    // A shorter one than this (or one that only promises a summary) is sent back for a detailed answer once a
    // tool has answered: it is a remark, not the answer.
    constexpr std::size_t SHORT_REPLY_BYTES = 20;

    // The two things the loop reads from a chat reply.
    struct ModelReply {
        std::string text; // "message"."content" when it is a text, else empty
        std::optional<nlohmann::json> tool_calls; // "message"."tool_calls" when it is an array
    };

    ModelReply read_model_reply(const nlohmann::json& reply)
    {
        ModelReply out;
        if (!reply.is_object())
            return out;
        const auto message = reply.find("message");
        if (message == reply.end() || !message->is_object())
            return out;
        if (const auto content = message->find("content"); content != message->end() && content->is_string())
            out.text = content->get<std::string>();
        if (const auto calls = message->find("tool_calls"); calls != message->end() && calls->is_array())
            out.tool_calls = *calls;
        return out;
    }

    struct ToolCall {
        std::string name; // "function"."name" when it is a text, else empty
        nlohmann::json arguments; // "function"."arguments" as given (a text holding JSON stays a text); null if none
        std::string id; // "id" when it is a text, else "default"
    };

    ToolCall read_tool_call(const nlohmann::json& call)
    {
        ToolCall out { {}, nullptr, "default" };
        if (!call.is_object())
            return out;
        if (const auto id = call.find("id"); id != call.end() && id->is_string())
            out.id = id->get<std::string>();
        const auto function = call.find("function");
        if (function == call.end() || !function->is_object())
            return out;
        if (const auto name = function->find("name"); name != function->end() && name->is_string())
            out.name = name->get<std::string>();
        if (const auto arguments = function->find("arguments"); arguments != function->end())
            out.arguments = *arguments;
        return out;
    }

    // What the model server said went wrong: its {"error": text} when it sent one, else the status line.
    std::string server_error_text(const HttpResponse& response, const Result<nlohmann::json>& body)
    {
        if (body && body->is_object()) {
            if (const auto error = body->find("error"); error != body->end() && error->is_string())
                return error->get<std::string>();
        }
        return http_status_text(response.status);
    }

    bool promises_a_summary(const std::string& reply_text)
    {
        static constexpr std::array<std::string_view, 3> WORDS = { "要約し", "整理し", "summarize" };
        const std::string lower = unicode_lower(reply_text);
        return std::ranges::any_of(WORDS, [&](std::string_view word) { return lower.find(word) != std::string::npos; });
    }

    ChatMessage message_of(std::string_view role, std::string content)
    {
        return ChatMessage { std::string(role), std::move(content), std::nullopt, std::nullopt };
    }

    class Run {
    public:
        explicit Run(const AppHandle& app)
            : m_app(app)
        {
        }

        // Kept in the trace and sent at once to the page; a failed delivery is the page's loss only.
        void record(std::string_view role, std::string content)
        {
            m_trace.push_back(TraceStep { std::string(role), std::move(content) });
            JsonWriter writer;
            write_trace_step(writer, m_trace.back());
            try {
                m_app.emit(TRACE_STEP_EVENT, writer.take());
            } catch (...) {
            }
        }

        AgentResponse finish(std::string answer) { return AgentResponse { std::move(answer), std::move(m_trace) }; }

    private:
        const AppHandle& m_app;
        std::vector<TraceStep> m_trace;
    };

} // namespace

std::string append_references(std::string answer, const std::set<std::string>& source_urls)
{
    if (source_urls.empty())
        return answer;
    const AgentTexts& header_texts = agent_texts(contains_japanese(answer));
    answer += "\n\n----- \n";
    answer += header_texts.references_header;
    answer += '\n';
    // std::set of std::string orders by unsigned bytes (char_traits<char> compares as unsigned char).
    std::size_t n = 0;
    for (const std::string& url : source_urls) {
        answer += std::to_string(++n);
        answer += ". [";
        answer += url;
        answer += "](";
        answer += url;
        answer += ")\n";
    }
    return answer;
}

Result<AgentResponse> run_agent(const AppHandle& app, const std::string& model, std::vector<ChatMessage> messages,
    std::shared_ptr<std::atomic<bool>> stop_flag, std::shared_ptr<ApprovalSlot> pending_approval)
{
    if (!stop_flag)
        stop_flag = std::make_shared<std::atomic<bool>>(false);

    // Set-up, in this order: settings, trace, language, tools, date, prompt, conversation.
    const AppConfig settings = load_config(app);
    Run run(app);
    std::set<std::string> source_urls;
    int counter = 0;

    // The oldest user message decides, so a conversation that began in Japanese stays Japanese.
    const auto first_user
        = std::ranges::find_if(messages, [](const ChatMessage& message) { return message.role == "user"; });
    const bool japanese = first_user != messages.end() && contains_japanese(first_user->content);
    const AgentTexts& texts = agent_texts(japanese);

    const nlohmann::json tools = offered_tool_list(app, settings.enabled_tools);
    const std::string prompt = build_system_prompt(model, local_now().date_time, japanese);

    std::vector<ChatMessage> conversation;
    conversation.reserve(messages.size() + 1);
    conversation.push_back(message_of("system", prompt));
    for (ChatMessage& message : messages)
        conversation.push_back(std::move(message));

    const auto append_user
        = [&](std::string_view text) { conversation.push_back(message_of("user", std::string(text))); };
    const auto final_answer
        = [&](const std::string& reply_text) { return run.finish(append_references(reply_text, source_urls)); };

    const std::string chat_url = settings.ollama_base_url + "/api/chat";

    for (;;) {
        if (stop_flag->load())
            return run.finish(std::string(INTERRUPTED_ANSWER));
        if (counter >= MAX_ROUNDS)
            return run.finish(std::string(ROUNDS_EXHAUSTED_ANSWER));
        ++counter;

        // A model may think for minutes: no time-out, but a stop abandons the request at once.
        HttpClientOptions options;
        options.cancel = stop_flag;
        const nlohmann::json request = {
            { "messages", chat_messages_to_json(conversation) },
            { "model", model },
            { "stream", false },
            { "tools", tools },
        };
        const Result<HttpResponse> response = HttpClient(options).post_json(chat_url, request);
        if (!response) {
            // Abandoned because of a stop: the top of the loop ends the run.
            if (stop_flag->load())
                continue;
            return fail(response.error());
        }

        const Result<nlohmann::json> body = response->json();
        // An error status is the server saying the request failed ("model not found", "does not support tools");
        // reading its body as a reply would end the run, ten requests later, with an empty answer.
        if (!response->is_success()) {
            if (body)
                run.record("model_raw", write_json_indented(*body));
            return run.finish(std::string(MODEL_ERROR_PREFIX) + server_error_text(*response, body));
        }
        if (!body)
            return run.finish(std::string(MODEL_ERROR_PREFIX) + body.error());
        run.record("model_raw", write_json_indented(*body));

        const ModelReply reply = read_model_reply(*body);
        const bool mentions_plan = !reply.text.empty() && unicode_upper(reply.text).find("PLAN:") != std::string::npos;

        if (!reply.text.empty()) {
            if (counter == 1 && mentions_plan) {
                run.record("plan", reply.text);
                if (settings.auto_approve_research) {
                    run.record("user_action", std::string(texts.auto_approved_notice));
                } else {
                    run.record("approval_required", std::string(texts.plan_confirmation));
                    bool approved = false;
                    if (pending_approval) {
                        std::future<bool> receiver = pending_approval->offer();
                        approved = wait_for_approval(receiver);
                    }
                    if (!approved) {
                        run.record("user_action", std::string(texts.denied_notice));
                        return run.finish(std::string(texts.not_approved_answer));
                    }
                    run.record("user_action", std::string(texts.approved_notice));
                }
            } else {
                run.record("thought", reply.text);
            }
        }

        const bool has_tool_calls = reply.tool_calls && !reply.tool_calls->empty();
        if (mentions_plan && !has_tool_calls) {
            conversation.push_back(message_of("assistant", reply.text));
            append_user(texts.execute_plan_nudge);
            continue;
        }

        if (has_tool_calls) {
            ChatMessage assistant = message_of("assistant", reply.text);
            assistant.tool_calls = std::vector<nlohmann::json>(reply.tool_calls->begin(), reply.tool_calls->end());
            conversation.push_back(std::move(assistant));
            // One after another: each call waits for the one before.
            for (const nlohmann::json& element : *reply.tool_calls) {
                const ToolCall call = read_tool_call(element);
                if (call.name == "fetch_web_page" && call.arguments.is_object()) {
                    if (const auto url = call.arguments.find("url"); url != call.arguments.end() && url->is_string())
                        source_urls.insert(url->get<std::string>());
                }
                const std::string input = write_json_compact(call.arguments);
                run.record("executor", call.name + ": " + input);

                const Result<nlohmann::json> result = call_tool(app, call.name, call.arguments, stop_flag);
                const std::string output = result ? write_json_compact(*result) : result.error();
                const char* status = result ? "success" : "error";
                log_tool_call(call.name, input, output, status);

                run.record("tool_output",
                    output.size() <= TRACE_OUTPUT_LIMIT ? output
                                                        : "Output (" + std::to_string(output.size()) + " bytes)");
                ChatMessage tool_message = message_of("tool", output);
                tool_message.tool_call_id = call.id;
                conversation.push_back(std::move(tool_message));
            }
            continue;
        }

        if (reply.tool_calls) { // an empty list
            if (!reply.text.empty())
                return final_answer(reply.text);
            append_user(texts.summarize_nudge);
            continue;
        }

        if (counter >= MAX_ROUNDS)
            return final_answer(reply.text);
        if (reply.text.empty()) {
            append_user(texts.summary_needed_nudge);
            continue;
        }
        if (reply.text.size() >= FINAL_ANSWER_MIN_BYTES)
            return final_answer(reply.text);
        if (reply.text.size() < SHORT_REPLY_BYTES || promises_a_summary(reply.text)) {
            const bool a_tool_answered
                = std::ranges::any_of(conversation, [](const ChatMessage& message) { return message.role == "tool"; });
            if (a_tool_answered) {
                append_user(texts.detailed_answer_nudge);
                continue;
            }
        }
        return final_answer(reply.text);
    }
}

void write_trace_step(JsonWriter& writer, const TraceStep& step)
{
    writer.begin_object().member("role", step.role).member("content", step.content).end_object();
}

void write_agent_response(JsonWriter& writer, const AgentResponse& response)
{
    writer.begin_object().member("answer", response.answer).member("trace", response.trace).end_object();
}

std::string write_agent_response_text(const AgentResponse& response)
{
    JsonWriter writer;
    write_agent_response(writer, response);
    return writer.take();
}

} // namespace kestrune
