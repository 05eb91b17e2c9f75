/*
 * Records emitted events for tests and wires an application handle to fake services over a
 * temporary folder. Emitting threads append under a mutex and then wake waiters; readers get
 * copies taken under the same mutex, so later events do not disturb them. The handle shares its
 * sink, registry and desktop with the accessors.
 */
#include "support/test_app.hpp"

namespace kestrune {

void RecordingEventSink::emit(std::string_view event, std::string payload_json)
{
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back({ std::string(event), std::move(payload_json) });
    }
    m_arrived.notify_all();
}

std::vector<RecordingEventSink::Event> RecordingEventSink::events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<RecordingEventSink::Event> RecordingEventSink::events_named(std::string_view name) const
{
    std::lock_guard lock(m_mutex);
    std::vector<Event> matching;
    for (const Event& event : m_events)
        if (event.name == name)
            matching.push_back(event);
    return matching;
}

bool RecordingEventSink::wait_for_events(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    // The count covers events recorded before the call too, so an emit that came first is not
    // missed.
    return m_arrived.wait_for(lock, timeout, [&] { return m_events.size() >= count; });
}

namespace {

    AppFolders folders_under(const std::filesystem::path& root, TestApp::Options options)
    {
        AppFolders folders;
        if (options.data_dir)
            folders.data_dir = root / "data" / std::string(APP_IDENTIFIER);
        if (options.cache_dir)
            folders.cache_dir = root / "cache" / std::string(APP_IDENTIFIER);
        return folders;
    }

} // namespace

TestApp::TestApp()
    : TestApp(Options {})
{
}

// Members are built in the order the class declares them: the root folder first, since
// folders_under reads its path, and the handle last, since it takes the other three.
TestApp::TestApp(Options options)
    : m_desktop(std::make_shared<FakeDesktop>())
    , m_events(std::make_shared<RecordingEventSink>())
    , m_registry(std::make_shared<StateRegistry>())
    , m_handle(folders_under(m_root.path(), options), m_registry, m_events, m_desktop)
{
}

std::filesystem::path TestApp::data_dir() const
{
    return m_root.path() / "data" / std::string(APP_IDENTIFIER);
}

std::filesystem::path TestApp::cache_dir() const
{
    return m_root.path() / "cache" / std::string(APP_IDENTIFIER);
}

} // namespace kestrune
