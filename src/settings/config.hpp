#pragma once

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/app_handle.hpp"

#include "core/json_value.hpp"
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// The user's profile inside the settings. Only the page reads it; the back end stores it and hands it back.
struct UserProfile {
    std::string name;
    bool hide_name = true;
    std::string location;
    bool hide_location = true;
    std::string age;
    bool hide_age = true;
    std::string language; // "Japanese" or "English" as the page offers them
    bool hide_language = true;

    friend bool operator==(const UserProfile&, const UserProfile&) = default;
};

// All settings, stored as "config.json" in the data folder. Field order is the order of the keys in every
// written form and of the elements in the sequence form.
struct AppConfig {
    std::vector<nlohmann::json> installed_mcp; // carried unchanged
    std::vector<std::string> enabled_tools;
    UserProfile user_profile;
    std::string ollama_base_url;
    std::string search_endpoint_url; // "{}" marks where the query goes
    std::optional<std::string> knowledge_folder; // an empty text is a folder too
    bool auto_approve_research = false;
    std::string last_selected_model;

    friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

inline constexpr std::string_view CONFIG_FILE_NAME = "config.json";

// A new record of defaults.
AppConfig default_config();

// The data folder joined with "config.json"; creates the data folder with its parents when nothing is there.
// Fails with "Failed to get data dir: unknown path" when the data folder cannot be resolved, or with
// "Failed to create data dir: " and the system's text when it cannot be created.
Result<std::filesystem::path> config_path(const AppHandle& app);

// The stored settings, or the defaults; never fails and never overwrites an existing file:
// - no entry at the path: the defaults are written (atomically) and returned; a failed write is not reported;
// - an entry that cannot be read or is not a valid record (a folder, invalid UTF-8, bad JSON, a key given twice,
//   a missing field, ...): the defaults are returned and the file is left as it is;
// - the data folder cannot be resolved or created, or the path cannot be examined: the defaults are returned
//   and nothing is written.
AppConfig load_config(const AppHandle& app);

// Replaces "config.json" with the indented form of the record, in one step (temporary file and rename), so a
// failed or interrupted save leaves the previous file whole. The error is config_path's text or the system's
// text ("Is a directory (os error 21)").
Status save_config(const AppHandle& app, const AppConfig& config);

// The four JSON forms. Reading is strict: every field but knowledge_folder is required, values must have the
// field's JSON type, unknown keys are skipped, and in text a known key given twice fails.
Result<AppConfig> read_app_config(const JsonView& value);
Result<AppConfig> read_app_config_text(std::string_view text);
void write_app_config(JsonWriter& writer, const AppConfig& config);
std::string write_app_config_text(const AppConfig& config, JsonLayout layout);

Result<UserProfile> read_user_profile(const JsonView& value);
void write_user_profile(JsonWriter& writer, const UserProfile& profile);

template <> struct JsonRead<UserProfile> {
    static Result<UserProfile> read(const JsonView& v) { return read_user_profile(v); }
};
template <> struct JsonRead<AppConfig> {
    static Result<AppConfig> read(const JsonView& v) { return read_app_config(v); }
};
template <> struct JsonWrite<UserProfile> {
    static void write(JsonWriter& w, const UserProfile& v) { write_user_profile(w, v); }
};
template <> struct JsonWrite<AppConfig> {
    static void write(JsonWriter& w, const AppConfig& v) { write_app_config(w, v); }
};

} // namespace kestrune
