/*
 * Turns the settings record into JSON text and back, and keeps that text in one file in the data
 * folder. Loading and saving both start from config_path, which may create the folder, so even a
 * load can touch the disk. Reading goes through two shared field tables and writing through two
 * hand-written key lists, and the two sides must name the same keys. Loading hides failures behind
 * the defaults, while saving reports them.
 */
#include "settings/config.hpp"

#include "core/fs.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace kestrune {

namespace {

    const RecordReader<UserProfile>& profile_reader()
    {
        // Built on the first call and then shared; the language makes this initialisation safe
        // when several threads arrive at once.
        static const RecordReader<UserProfile> reader = RecordReader<UserProfile>("UserProfile")
                                                            .field("name", &UserProfile::name)
                                                            .field("hide_name", &UserProfile::hide_name)
                                                            .field("location", &UserProfile::location)
                                                            .field("hide_location", &UserProfile::hide_location)
                                                            .field("age", &UserProfile::age)
                                                            .field("hide_age", &UserProfile::hide_age)
                                                            .field("language", &UserProfile::language)
                                                            .field("hide_language", &UserProfile::hide_language);
        return reader;
    }

    const RecordReader<AppConfig>& config_reader()
    {
        // A new field must be added here and in write_app_config at the same position. If only
        // this table had it as a required field, saved files would lack the key, and each load
        // would fall back to the defaults.
        static const RecordReader<AppConfig> reader
            = RecordReader<AppConfig>("AppConfig")
                  .field("installed_mcp", &AppConfig::installed_mcp)
                  .field("enabled_tools", &AppConfig::enabled_tools)
                  .field("user_profile", &AppConfig::user_profile)
                  .field("ollama_base_url", &AppConfig::ollama_base_url)
                  .field("search_endpoint_url", &AppConfig::search_endpoint_url)
                  .field("knowledge_folder", &AppConfig::knowledge_folder)
                  .field("auto_approve_research", &AppConfig::auto_approve_research)
                  .field("last_selected_model", &AppConfig::last_selected_model);
        return reader;
    }

} // namespace

AppConfig default_config()
{
    AppConfig config;
    // Every built-in tool that the settings can switch off starts on: the welcome screen offers searching the
    // knowledge folder and saving a Word file, and a new user has switched nothing off yet.
    config.enabled_tools
        = { "read_file", "list_directory", "web_search", "fetch_web_page", "get_date_time", "get_system_info",
              "read_clipboard", "get_weather", "query_knowledge_base", "convert_markdown_to_html", "save_as_docx" };
    config.ollama_base_url = "http://localhost:11434";
    config.search_endpoint_url = "https://html.duckduckgo.com/html/?q={}";
    return config;
}

Result<std::filesystem::path> config_path(const AppHandle& app)
{
    auto dir = app.app_data_dir();
    if (!dir)
        return fail("Failed to get data dir: " + dir.error());
    struct stat st { };
    // lstat does not follow links, so a link whose target is gone counts as present and no folder
    // is created. Any lstat failure, not just a missing entry, leads to the creation attempt,
    // whose error is the one reported.
    if (::lstat(dir->c_str(), &st) != 0) {
        if (Status created = kestrune::create_directories(*dir); !created)
            return fail("Failed to create data dir: " + created.error());
    }
    return *dir / std::string(CONFIG_FILE_NAME);
}

AppConfig load_config(const AppHandle& app)
{
    auto path = config_path(app);
    if (!path)
        return default_config();

    struct stat st { };
    if (::lstat(path->c_str(), &st) != 0) {
        // Copied at once, because building the defaults allocates memory and library calls may
        // change errno. With ENOENT the defaults are written below; with EACCES, for example, they
        // are only returned.
        const int error = errno;
        // Only a file that is really not there gets the defaults written; an entry we cannot examine may hold
        // the user's settings and must not be replaced.
        AppConfig defaults = default_config();
        // The result is dropped on purpose: the program can still run on the defaults when the
        // disk refuses the write.
        if (error == ENOENT)
            (void)save_config(app, defaults);
        return defaults;
    }

    // A read failure (no access, a folder in the file's place, invalid UTF-8) reads as the empty text, which is
    // no record: the defaults, and the file stays as it is.
    auto text = read_file_utf8(*path);
    // The view points into text, which therefore has to outlive this call.
    auto config = read_app_config_text(text ? std::string_view(*text) : std::string_view());
    // Nothing is merged: a file that lacks only auto_approve_research yields the complete
    // defaults, and its other values are not used.
    if (!config)
        return default_config();
    return std::move(*config);
}

Status save_config(const AppHandle& app, const AppConfig& config)
{
    KESTRUNE_TRY(path, config_path(app));
    // The whole text is built in memory before the file is replaced.
    return write_file_atomic(path, write_app_config_text(config, JsonLayout::Indented));
}

Result<UserProfile> read_user_profile(const JsonView& value)
{
    return profile_reader().read(value);
}

Result<AppConfig> read_app_config(const JsonView& value)
{
    return config_reader().read(value);
}

Result<AppConfig> read_app_config_text(std::string_view text)
{
    return config_reader().read_text(text);
}

void write_user_profile(JsonWriter& writer, const UserProfile& profile)
{
    // These keys and their order mirror profile_reader; a key renamed on one side only would make
    // the stored profile, and with it the whole record, unreadable.
    writer.begin_object()
        .member("name", profile.name)
        .member("hide_name", profile.hide_name)
        .member("location", profile.location)
        .member("hide_location", profile.hide_location)
        .member("age", profile.age)
        .member("hide_age", profile.hide_age)
        .member("language", profile.language)
        .member("hide_language", profile.hide_language)
        .end_object();
}

void write_app_config(JsonWriter& writer, const AppConfig& config)
{
    writer.begin_object()
        .member("installed_mcp", config.installed_mcp)
        .member("enabled_tools", config.enabled_tools)
        .member("user_profile", config.user_profile)
        .member("ollama_base_url", config.ollama_base_url)
        .member("search_endpoint_url", config.search_endpoint_url)
        .member("knowledge_folder", config.knowledge_folder)
        .member("auto_approve_research", config.auto_approve_research)
        .member("last_selected_model", config.last_selected_model)
        .end_object();
}

std::string write_app_config_text(const AppConfig& config, JsonLayout layout)
{
    JsonWriter writer(layout);
    write_app_config(writer, config);
    return writer.take();
}

} // namespace kestrune
