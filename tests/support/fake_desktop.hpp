#pragma once

#include "platform/desktop_services.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// Desktop services for tests: every call is recorded, answers are scripted. Each method takes the oldest answer
// pushed for it; when none is left it gives its default answer (documented per method). Safe to use from any
// thread, like the real services.
class FakeDesktop final : public DesktopServices {
public:
    struct MessageBoxCall {
        std::string title;
        std::string text;
        MessageIcon icon;
        MessageButtons buttons;
    };
    struct SaveFileCall {
        std::string title;
        std::string file_name;
    };

    // Scripting.
    void push_pick_folder(Result<std::optional<std::string>> answer); // default: cancelled (nullopt)
    void push_save_file(Result<std::optional<std::string>> answer); // default: cancelled (nullopt)
    void push_message_box(Result<bool> answer); // default: false (closed)
    void push_capture(Result<RgbaImage> answer); // default: fails with NO_SCREEN_FOUND_ERROR
    void push_open_url(Status answer); // default: success
    // The clipboard behaves like one: a write replaces its text, a read gives it back; nullopt is an empty
    // clipboard, which reads as CLIPBOARD_EMPTY_ERROR. Pushed failures come first.
    void set_clipboard(std::optional<std::string> text);
    void push_clipboard_read_failure(std::string error);
    void push_clipboard_write_failure(std::string error);

    // What was asked, oldest first.
    std::vector<std::string> pick_folder_calls() const;
    std::vector<SaveFileCall> save_file_calls() const;
    std::vector<MessageBoxCall> message_box_calls() const;
    std::vector<std::string> clipboard_writes() const; // successful and failed writes alike
    std::size_t clipboard_reads() const;
    std::size_t capture_calls() const;
    std::vector<std::string> opened_urls() const;
    std::optional<std::string> clipboard() const;

    // DesktopServices
    Result<std::optional<std::string>> pick_folder(const std::string& title) override;
    Result<std::optional<std::string>> save_file(const std::string& title, const std::string& file_name) override;
    Result<std::string> read_clipboard() override;
    Status write_clipboard(const std::string& text) override;
    Result<bool> message_box(
        const std::string& title, const std::string& text, MessageIcon icon, MessageButtons buttons) override;
    Result<RgbaImage> capture_screen() override;
    Status open_url(const std::string& url) override;

private:
    template <class T> static T take(std::deque<T>& queue, T fallback)
    {
        if (queue.empty())
            return fallback;
        T answer = std::move(queue.front());
        queue.pop_front();
        return answer;
    }

    mutable std::mutex m_mutex;
    std::deque<Result<std::optional<std::string>>> m_pick_folder_answers;
    std::deque<Result<std::optional<std::string>>> m_save_file_answers;
    std::deque<Result<bool>> m_message_box_answers;
    std::deque<Result<RgbaImage>> m_capture_answers;
    std::deque<Status> m_open_url_answers;
    std::deque<std::string> m_clipboard_read_failures;
    std::deque<std::string> m_clipboard_write_failures;
    std::optional<std::string> m_clipboard;

    std::vector<std::string> m_pick_folder_calls;
    std::vector<SaveFileCall> m_save_file_calls;
    std::vector<MessageBoxCall> m_message_box_calls;
    std::vector<std::string> m_clipboard_writes;
    std::size_t m_clipboard_reads = 0;
    std::size_t m_capture_calls = 0;
    std::vector<std::string> m_opened_urls;
};

} // namespace kestrune
