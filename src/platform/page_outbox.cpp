#include "platform/page_outbox.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace kestrune {

PageOutbox::PageOutbox(std::vector<std::string> state_events, Limits limits)
    : m_state_events(std::move(state_events))
    , m_limits(limits)
{
}

bool PageOutbox::is_state_event(const std::string& name) const
{
    return std::find(m_state_events.begin(), m_state_events.end(), name) != m_state_events.end();
}

void PageOutbox::erase(std::deque<Queued>::iterator position)
{
    m_bytes -= position->event.name.size() + position->event.payload_json.size();
    m_events.erase(position);
}

void PageOutbox::add_event(std::string name, std::string payload_json)
{
    const bool state = is_state_event(name);
    if (state) {
        const auto older = std::find_if(
            m_events.begin(), m_events.end(), [&](const Queued& queued) { return queued.event.name == name; });
        if (older != m_events.end())
            erase(older);
    }
    m_bytes += name.size() + payload_json.size();
    m_events.push_back(Queued { PageEvent { std::move(name), std::move(payload_json) }, m_next_sequence++, state });

    // The oldest events that are no state go first. The newest always stays: it exists already, and a page that
    // polls takes it at once, however large it is. State events are at most one per name, so the search for the
    // oldest other event passes only those few.
    while (m_bytes > m_limits.max_bytes || m_events.size() > m_limits.max_events) {
        const auto newest = std::prev(m_events.end());
        const auto oldest = std::find_if(m_events.begin(), newest, [](const Queued& queued) { return !queued.state; });
        if (oldest == newest)
            break;
        erase(oldest);
    }
}

std::vector<PageEvent> PageOutbox::take_events()
{
    std::vector<PageEvent> taken;
    taken.reserve(m_events.size());
    for (auto& queued : m_events)
        taken.push_back(std::move(queued.event));
    m_events.clear();
    m_bytes = 0;
    return taken;
}

void PageOutbox::hold_reply(Send send, Clock::time_point now)
{
    m_held.push_back(Held { std::move(send), m_next_sequence, now + m_limits.reply_wait });
}

std::vector<PageOutbox::Send> PageOutbox::replies_due(Clock::time_point now)
{
    // Events wait in the order they were emitted, so the oldest one tells whether any emitted before a reply
    // still waits. Replies are held in the order they were finished, with later deadlines and later events
    // before them, so those that may go are always the first ones.
    const std::uint64_t oldest_waiting = m_events.empty() ? m_next_sequence : m_events.front().sequence;
    std::vector<Send> due;
    while (!m_held.empty() && (m_held.front().after <= oldest_waiting || m_held.front().deadline <= now)) {
        due.push_back(std::move(m_held.front().send));
        m_held.pop_front();
    }
    return due;
}

std::optional<PageOutbox::Clock::time_point> PageOutbox::next_deadline() const
{
    if (m_held.empty())
        return std::nullopt;
    return m_held.front().deadline;
}

std::vector<PageOutbox::Send> PageOutbox::clear()
{
    m_events.clear();
    m_bytes = 0;
    std::vector<Send> held;
    for (auto& reply : m_held)
        held.push_back(std::move(reply.send));
    m_held.clear();
    return held;
}

} // namespace kestrune
