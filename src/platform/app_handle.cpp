/*
 * Resolves the per-user data and cache folders from the environment and gives the back end access
 * to them and to event emission. Each folder is resolved independently, from its XDG variable
 * first and the home folder second. One that cannot be resolved stays empty, which becomes an
 * error only when its accessor is called.
 */
#include "platform/app_handle.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace kestrune {

namespace {

    std::optional<std::filesystem::path> home_dir()
    {
        if (const char* home = std::getenv("HOME"); home && *home)
            return std::filesystem::path(home);
        // Reached when HOME is unset or empty; the password database entry of the real user id
        // then supplies the folder.
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
            return std::filesystem::path(pw->pw_dir);
        return std::nullopt;
    }

    // XDG rules: the variable counts only when it holds an absolute path.
    std::optional<std::filesystem::path> xdg_base(const char* variable, const char* fallback_under_home)
    {
        // A relative value such as "data" is ignored like an unset one, giving ~/.local/share for
        // the data folder. An empty value fails the same test.
        if (const char* value = std::getenv(variable); value && *value == '/')
            return std::filesystem::path(value);
        if (auto home = home_dir())
            return *home / fallback_under_home;
        return std::nullopt;
    }

} // namespace

AppFolders AppFolders::from_environment()
{
    AppFolders folders;
    if (auto base = xdg_base("XDG_DATA_HOME", ".local/share"))
        folders.data_dir = *base / std::string(APP_IDENTIFIER);
    if (auto base = xdg_base("XDG_CACHE_HOME", ".cache"))
        folders.cache_dir = *base / std::string(APP_IDENTIFIER);
    return folders;
}

AppHandle::AppHandle(AppFolders folders, std::shared_ptr<StateRegistry> registry, std::shared_ptr<EventSink> events,
    std::shared_ptr<DesktopServices> desktop)
    : m_folders(std::move(folders))
    , m_registry(std::move(registry))
    , m_events(std::move(events))
    , m_desktop(std::move(desktop))
{
}

Result<std::filesystem::path> AppHandle::app_data_dir() const
{
    if (!m_folders.data_dir)
        return fail("unknown path");
    return *m_folders.data_dir;
}

Result<std::filesystem::path> AppHandle::app_cache_dir() const
{
    if (!m_folders.cache_dir)
        return fail("unknown path");
    return *m_folders.cache_dir;
}

void AppHandle::emit(std::string_view event, std::string payload_json) const
{
    // Without a sink the event is dropped, so callers need no check of their own.
    if (m_events)
        m_events->emit(event, std::move(payload_json));
}

} // namespace kestrune
