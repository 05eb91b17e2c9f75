#pragma once

#include "platform/app_handle.hpp"
#include "support/fake_desktop.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// Records every event sent through it, in order; safe to use from any thread.
class RecordingEventSink final : public EventSink {
public:
    struct Event {
        std::string name;
        std::string payload_json;
    };

    void emit(std::string_view event, std::string payload_json) override;

    std::vector<Event> events() const;
    std::vector<Event> events_named(std::string_view name) const;
    // Waits until at least `count` events have arrived; false when the time runs out first.
    bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_arrived;
    std::vector<Event> m_events;
};

// An application handle over a temporary folder, with a recording event sink and fake desktop services.
// The data and cache folders are <root>/data/com.ostrel.app and <root>/cache/com.ostrel.app, not created
// (as for a first start); either can be left out to make the handle report "unknown path".
class TestApp {
public:
    struct Options {
        bool data_dir = true;
        bool cache_dir = true;
    };

    TestApp();
    explicit TestApp(Options options);
    TestApp(const TestApp&) = delete;
    TestApp& operator=(const TestApp&) = delete;

    const AppHandle& handle() const { return m_handle; }
    FakeDesktop& desktop() const { return *m_desktop; }
    RecordingEventSink& events() const { return *m_events; }
    StateRegistry& state() const { return *m_registry; }
    const std::filesystem::path& root() const { return m_root.path(); }
    std::filesystem::path data_dir() const; // where the handle's data folder is (or would be)
    std::filesystem::path cache_dir() const;

private:
    TempDir m_root;
    std::shared_ptr<FakeDesktop> m_desktop;
    std::shared_ptr<RecordingEventSink> m_events;
    std::shared_ptr<StateRegistry> m_registry;
    AppHandle m_handle;
};

} // namespace kestrune
