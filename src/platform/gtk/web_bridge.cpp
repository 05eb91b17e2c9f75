#include "core/utf8.hpp"
#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/shell_state.hpp"

#include <atomic>
#include <nlohmann/json.hpp>

namespace kestrune::gtk {

namespace {

    // The answer to one page message. The page's promise settles with the JSON text {"ok": true, "value": ...}
    // or {"ok": false, "error": "..."}. The WebKit reply is finished on the main thread, once; a reply dropped
    // unanswered still settles the promise, so the page never waits forever.
    class WebReply final : public CommandReply {
    public:
        WebReply(WebKitScriptMessageReply* reply, JSCContext* context)
            : m_reply(webkit_script_message_reply_ref(reply))
            , m_context(JSC_CONTEXT(g_object_ref(context)))
        {
        }

        ~WebReply() override
        {
            if (!m_answered.exchange(true))
                finish(error_text("the command gave no answer"));
        }

        WebReply(const WebReply&) = delete;
        WebReply& operator=(const WebReply&) = delete;

        void resolve(std::string result_json) override
        {
            if (m_answered.exchange(true))
                return;
            finish(
                R"({"ok":true,"value":)" + (result_json.empty() ? std::string("null") : utf8_lossy(result_json)) + "}");
        }

        void reject(std::string error) override
        {
            if (m_answered.exchange(true))
                return;
            finish(error_text(error));
        }

    private:
        static std::string error_text(const std::string& error)
        {
            return nlohmann::json { { "ok", false }, { "error", utf8_lossy(error) } }.dump();
        }

        void finish(std::string text)
        {
            post_to_main([reply = m_reply, context = m_context, text = std::move(text)] {
                JSCValue* value = jsc_value_new_string(context, text.c_str());
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
                webkit_script_message_reply_unref(reply);
                g_object_unref(context);
            });
        }

        WebKitScriptMessageReply* m_reply;
        JSCContext* m_context;
        std::atomic<bool> m_answered { false };
    };

    gboolean on_script_message(
        WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
    {
        auto& shell = *static_cast<ShellState*>(data);
        auto answer = std::make_shared<WebReply>(reply, jsc_value_get_context(value));
        std::string text;
        if (jsc_value_is_string(value)) {
            gchar* chars = jsc_value_to_string(value);
            text = chars ? chars : "";
            g_free(chars);
        }
        shell.bridge->receive(text, is_app_uri(shell.committed_uri.c_str()), std::move(answer));
        return TRUE;
    }

    void deliver_event(ShellState& shell, const std::string& event, const std::string& payload_json)
    {
        if (!shell.view || !shell.bridge->listens_to(event))
            return;
        // Name and payload travel as arguments, never pasted into script source.
        GVariantDict arguments;
        g_variant_dict_init(&arguments, nullptr);
        g_variant_dict_insert_value(&arguments, "event", g_variant_new_string(utf8_lossy(event).c_str()));
        g_variant_dict_insert_value(&arguments, "payload", g_variant_new_string(utf8_lossy(payload_json).c_str()));
        webkit_web_view_call_async_javascript_function(shell.view,
            "if (window.__KESTRUNE__) window.__KESTRUNE__.dispatch(event, payload);", -1,
            g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    class WebEventSink final : public EventSink {
    public:
        explicit WebEventSink(ShellState& shell)
            : m_shell(shell)
        {
        }

        void emit(std::string_view event, std::string payload_json) override
        {
            post_to_main([&shell = m_shell, event = std::string(event), payload = std::move(payload_json)] {
                deliver_event(shell, event, payload);
            });
        }

    private:
        ShellState& m_shell;
    };

} // namespace

void register_bridge(ShellState& shell, WebKitUserContentManager* content)
{
    g_signal_connect(content, "script-message-with-reply-received::kestrune", G_CALLBACK(on_script_message), &shell);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "kestrune", nullptr);
}

std::shared_ptr<EventSink> make_event_sink(ShellState& shell)
{
    return std::make_shared<WebEventSink>(shell);
}

} // namespace kestrune::gtk
