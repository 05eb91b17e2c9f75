#pragma once

#include "agent/chat_message.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "platform/app_handle.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// One stored conversation: the file "<id>.json" in the folder "histories" of the data folder.
struct ChatHistory {
    std::string id; // also the file name; must be a plain file name
    std::string title;
    std::vector<ChatMessage> messages; // oldest first
    Instant updated_at; // written in the local time zone of the moment of writing

    friend bool operator==(const ChatHistory&, const ChatHistory&) = default;
};

// What the conversation list shows of a stored conversation. The page lists these at start-up and after every
// change, and asks for one conversation's messages only when it is opened: the whole history need not fit in
// the page's memory, and the list does not grow with the length of the conversations.
struct ChatHistorySummary {
    std::string id;
    std::string title;
    Instant updated_at;

    friend bool operator==(const ChatHistorySummary&, const ChatHistorySummary&) = default;
};

inline constexpr std::string_view HISTORIES_DIR_NAME = "histories";

// The folder "histories" of the data folder, created with its parents when nothing is there. Errors:
// "Failed to get data dir: unknown path", or the system's text when it cannot be created.
Result<std::filesystem::path> histories_dir(const AppHandle& app);

// Replaces the conversation's file with its indented form, in one step (temporary file and rename). An id that
// is not a plain file name (empty, ".", "..", or holding "/", "\", ":" or NUL) is refused before anything is
// touched. Other errors are histories_dir's or the system's text.
Status save_chat_history(const AppHandle& app, const ChatHistory& history);

// Removes the conversation's file when there is one (no file is success). Ids are checked as for saving.
Status delete_chat_history(const AppHandle& app, std::string_view id);

// Every readable conversation in the folder, newest updated_at first; equal instants keep the folder listing's
// order. Files that cannot be read as one conversation (whatever their name) are skipped silently; never fails.
std::vector<ChatHistory> load_chat_histories(const AppHandle& app);

// The summaries of exactly the conversations load_chat_histories lists, in the same order. Each file is still read
// and checked whole, but only a few files' text is held at any moment, whatever the size of the history.
std::vector<ChatHistorySummary> list_chat_histories(const AppHandle& app);

// One stored conversation with its messages: the file "<id>.json" when it holds that conversation, else the first
// listed conversation with that id (a file named otherwise, as the listing also shows). Ids are checked as for
// saving; "Chat history not found: <id>" when no readable file holds it.
Result<ChatHistory> load_chat_history(const AppHandle& app, std::string_view id);

// Reading (object by key or array of the four fields; updated_at must be an RFC 3339 text with an offset) and
// the two written forms (indented for the file, compact for the page).
Result<ChatHistory> read_chat_history(const JsonView& value);
Result<ChatHistory> read_chat_history_text(std::string_view text);
void write_chat_history(JsonWriter& writer, const ChatHistory& history);
std::string write_chat_history_text(const ChatHistory& history, JsonLayout layout);
// The answer of get_chat_histories: a compact array, "[]" when empty.
std::string write_chat_histories_text(const std::vector<ChatHistory>& histories);
void write_chat_history_summary(JsonWriter& writer, const ChatHistorySummary& summary);
// The answer of get_chat_history_summaries: a compact array of {"id", "title", "updated_at"}, "[]" when empty.
std::string write_chat_history_summaries_text(const std::vector<ChatHistorySummary>& summaries);

template <> struct JsonRead<ChatHistory> {
    static Result<ChatHistory> read(const JsonView& v) { return read_chat_history(v); }
};
template <> struct JsonWrite<ChatHistory> {
    static void write(JsonWriter& w, const ChatHistory& v) { write_chat_history(w, v); }
};
template <> struct JsonWrite<ChatHistorySummary> {
    static void write(JsonWriter& w, const ChatHistorySummary& v) { write_chat_history_summary(w, v); }
};

} // namespace kestrune
