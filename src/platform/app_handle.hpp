#pragma once

#include "core/result.hpp"
#include "platform/desktop_services.hpp"
#include "platform/state_registry.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// Receives events the back end sends to the page ("trace-step", "rag-status"). May be called from any thread;
// deliveries keep the order of the calls. A failed delivery is dropped silently.
class EventSink {
public:
    virtual ~EventSink() = default;
    // The payload is JSON text, already written in the field order the event's record fixes.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// The application identifier; it names the per-user data and cache folders.
inline constexpr std::string_view APP_IDENTIFIER = "com.ostrel.app";

// Folders of the application for the current user, derived from the XDG base directories.
struct AppFolders {
    std::optional<std::filesystem::path> data_dir; // none when no base folder can be determined
    std::optional<std::filesystem::path> cache_dir;

    // $XDG_DATA_HOME (or ~/.local/share) and $XDG_CACHE_HOME (or ~/.cache), each + "/com.ostrel.app".
    static AppFolders from_environment();
};

// What commands, tools, the agent and the knowledge base receive as "the application handle": the data and
// cache folders, the registry of shared state, event emission and the desktop services. Cheap to copy; all
// copies share the same state.
class AppHandle {
public:
    AppHandle(AppFolders folders, std::shared_ptr<StateRegistry> registry, std::shared_ptr<EventSink> events,
        std::shared_ptr<DesktopServices> desktop);

    // The per-user application data folder; creates nothing. Fails with "unknown path" when no base folder
    // could be determined.
    Result<std::filesystem::path> app_data_dir() const;
    // The per-user cache folder (screenshots); creates nothing.
    Result<std::filesystem::path> app_cache_dir() const;

    StateRegistry& state() const { return *m_registry; }
    std::shared_ptr<StateRegistry> registry() const { return m_registry; }

    void emit(std::string_view event, std::string payload_json) const;

    DesktopServices& desktop() const { return *m_desktop; }

private:
    AppFolders m_folders;
    std::shared_ptr<StateRegistry> m_registry;
    std::shared_ptr<EventSink> m_events;
    std::shared_ptr<DesktopServices> m_desktop;
};

} // namespace kestrune
