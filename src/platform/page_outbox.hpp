#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// A page that stops taking its events (a stuck or broken script) must not make the application grow without
// end. A run's whole trace is far below these (at most ten rounds, each a model reply of a few kilobytes, a plan
// or thought, and its tool calls, whose outputs over 1,000 bytes show in the trace as their size only), so a page
// that pauses for a while still gets every step; past them the oldest steps go, and the run's answer carries its
// whole trace anyway. The count also bounds the work of a page that resumes: each event redraws its trace.
inline constexpr std::size_t PAGE_EVENT_QUEUE_MAX_BYTES = std::size_t { 4 } << 20;
inline constexpr std::size_t PAGE_EVENT_QUEUE_MAX_EVENTS = 1000;

// How long a command's reply waits for the page to take the events emitted before it. A page that polls takes
// them within milliseconds; one that does not must still get its answers.
inline constexpr std::chrono::milliseconds HELD_REPLY_LIMIT { 1000 };

struct PageEvent {
    std::string name;
    std::string payload_json;
};

// The outbox's bounds; tests make them small.
struct PageOutboxLimits {
    std::size_t max_bytes = PAGE_EVENT_QUEUE_MAX_BYTES;
    std::size_t max_events = PAGE_EVENT_QUEUE_MAX_EVENTS;
    std::chrono::milliseconds reply_wait = HELD_REPLY_LIMIT;
};

// What waits to go to the page: the events its poll has not taken yet, in the order they were emitted, and the
// command replies held behind the events emitted before them, so that a run's last steps reach the page before
// its answer. Used on the shell's main thread only; the caller gives the time.
//
// Bounds: past PAGE_EVENT_QUEUE_MAX_BYTES of names and payloads or PAGE_EVENT_QUEUE_MAX_EVENTS events the oldest
// events are dropped, never the newest. An event named among the state events (each reports a whole state,
// like the indexing progress) replaces the one of its name still waiting and is never dropped for room: at most
// one of each waits, and the page always ends up with the newest state.
//
// A reply goes once no event emitted before it waits any more, or after HELD_REPLY_LIMIT, whichever comes
// first; replies go in the order they were finished. Events keep their order whatever happens to the replies.
class PageOutbox {
public:
    using Clock = std::chrono::steady_clock;
    // Hands a finished reply to the page.
    using Send = std::function<void()>;

    using Limits = PageOutboxLimits;

    explicit PageOutbox(std::vector<std::string> state_events = {}, Limits limits = {});

    void add_event(std::string name, std::string payload_json);
    bool has_events() const { return !m_events.empty(); }
    // Every waiting event, oldest first; the outbox is left without events.
    std::vector<PageEvent> take_events();
    // The bytes of names and payloads waiting.
    std::size_t queued_bytes() const { return m_bytes; }

    // A finished reply: it waits for the events emitted so far. Call replies_due() to learn what may go now.
    void hold_reply(Send send, Clock::time_point now);
    // The held replies that may go now, in the order they were finished; they leave the outbox.
    std::vector<Send> replies_due(Clock::time_point now);
    // When the first held reply goes at the latest; nothing when none is held.
    std::optional<Clock::time_point> next_deadline() const;

    // The page is gone: its events are dropped and every held reply is given back to be sent.
    std::vector<Send> clear();

private:
    struct Queued {
        PageEvent event;
        std::uint64_t sequence = 0;
        bool state = false;
    };
    struct Held {
        Send send;
        std::uint64_t after = 0; // events numbered below this were emitted before the reply
        Clock::time_point deadline;
    };

    bool is_state_event(const std::string& name) const;
    void erase(std::deque<Queued>::iterator position);

    std::vector<std::string> m_state_events;
    Limits m_limits;
    std::deque<Queued> m_events;
    std::size_t m_bytes = 0;
    std::uint64_t m_next_sequence = 0;
    std::deque<Held> m_held;
};

} // namespace kestrune
