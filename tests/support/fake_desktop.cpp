/*
 * Plays the desktop for tests: dialogs, clipboard, screen capture and opening links are answered
 * from scripted queues. The test pushes answers beforehand, the code under test calls the service
 * methods, and the test then reads back what was asked. Each service method records its call first
 * and picks the answer second, so calls that end in an error are recorded too. One mutex guards
 * all queues, records and the clipboard text, and the getters return copies that later calls do
 * not change.
 */
#include "support/fake_desktop.hpp"

namespace kestrune {

void FakeDesktop::push_pick_folder(Result<std::optional<std::string>> answer)
{
    std::lock_guard lock(m_mutex);
    m_pick_folder_answers.push_back(std::move(answer));
}

void FakeDesktop::push_save_file(Result<std::optional<std::string>> answer)
{
    std::lock_guard lock(m_mutex);
    m_save_file_answers.push_back(std::move(answer));
}

void FakeDesktop::push_message_box(Result<bool> answer)
{
    std::lock_guard lock(m_mutex);
    m_message_box_answers.push_back(std::move(answer));
}

void FakeDesktop::push_capture(Result<RgbaImage> answer)
{
    std::lock_guard lock(m_mutex);
    m_capture_answers.push_back(std::move(answer));
}

void FakeDesktop::push_open_url(Status answer)
{
    std::lock_guard lock(m_mutex);
    m_open_url_answers.push_back(std::move(answer));
}

void FakeDesktop::set_clipboard(std::optional<std::string> text)
{
    std::lock_guard lock(m_mutex);
    // Leaves queued failures in place, so a pushed failure still comes before this text.
    m_clipboard = std::move(text);
}

void FakeDesktop::push_clipboard_read_failure(std::string error)
{
    std::lock_guard lock(m_mutex);
    m_clipboard_read_failures.push_back(std::move(error));
}

void FakeDesktop::push_clipboard_write_failure(std::string error)
{
    std::lock_guard lock(m_mutex);
    m_clipboard_write_failures.push_back(std::move(error));
}

std::vector<std::string> FakeDesktop::pick_folder_calls() const
{
    std::lock_guard lock(m_mutex);
    return m_pick_folder_calls;
}

std::vector<FakeDesktop::SaveFileCall> FakeDesktop::save_file_calls() const
{
    std::lock_guard lock(m_mutex);
    return m_save_file_calls;
}

std::vector<FakeDesktop::MessageBoxCall> FakeDesktop::message_box_calls() const
{
    std::lock_guard lock(m_mutex);
    return m_message_box_calls;
}

std::vector<std::string> FakeDesktop::clipboard_writes() const
{
    std::lock_guard lock(m_mutex);
    return m_clipboard_writes;
}

std::size_t FakeDesktop::clipboard_reads() const
{
    std::lock_guard lock(m_mutex);
    return m_clipboard_reads;
}

std::size_t FakeDesktop::capture_calls() const
{
    std::lock_guard lock(m_mutex);
    return m_capture_calls;
}

std::vector<std::string> FakeDesktop::opened_urls() const
{
    std::lock_guard lock(m_mutex);
    return m_opened_urls;
}

std::optional<std::string> FakeDesktop::clipboard() const
{
    std::lock_guard lock(m_mutex);
    return m_clipboard;
}

Result<std::optional<std::string>> FakeDesktop::pick_folder(const std::string& title)
{
    std::lock_guard lock(m_mutex);
    m_pick_folder_calls.push_back(title);
    // take does no locking of its own, so it must be called with m_mutex held, as here.
    return take(m_pick_folder_answers, Result<std::optional<std::string>>(std::nullopt));
}

Result<std::optional<std::string>> FakeDesktop::save_file(const std::string& title, const std::string& file_name)
{
    std::lock_guard lock(m_mutex);
    m_save_file_calls.push_back({ title, file_name });
    return take(m_save_file_answers, Result<std::optional<std::string>>(std::nullopt));
}

Result<std::string> FakeDesktop::read_clipboard()
{
    std::lock_guard lock(m_mutex);
    ++m_clipboard_reads;
    // A pushed failure is used up by one read and leaves the clipboard text alone, so the next
    // read can succeed.
    if (!m_clipboard_read_failures.empty())
        return fail(take(m_clipboard_read_failures, std::string {}));
    // Unset and empty text differ: nullopt is an error, while an empty string is read
    // successfully.
    if (!m_clipboard)
        return fail(std::string(CLIPBOARD_EMPTY_ERROR));
    return *m_clipboard;
}

Status FakeDesktop::write_clipboard(const std::string& text)
{
    std::lock_guard lock(m_mutex);
    // Recorded before the failure check, so a failed attempt shows up in clipboard_writes()
    // although the clipboard keeps its old text.
    m_clipboard_writes.push_back(text);
    if (!m_clipboard_write_failures.empty())
        return fail(take(m_clipboard_write_failures, std::string {}));
    m_clipboard = text;
    return {};
}

Result<bool> FakeDesktop::message_box(
    const std::string& title, const std::string& text, MessageIcon icon, MessageButtons buttons)
{
    std::lock_guard lock(m_mutex);
    m_message_box_calls.push_back({ title, text, icon, buttons });
    // With nothing scripted the answer is false, so a question is never confirmed by accident.
    return take(m_message_box_answers, Result<bool>(false));
}

Result<RgbaImage> FakeDesktop::capture_screen()
{
    std::lock_guard lock(m_mutex);
    ++m_capture_calls;
    // The fallback is built on every call but returned only when no capture is queued.
    return take(m_capture_answers, Result<RgbaImage>(fail(std::string(NO_SCREEN_FOUND_ERROR))));
}

Status FakeDesktop::open_url(const std::string& url)
{
    std::lock_guard lock(m_mutex);
    m_opened_urls.push_back(url);
    return take(m_open_url_answers, Status {});
}

} // namespace kestrune
