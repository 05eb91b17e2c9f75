/*
 * Lets the knowledge tests observe work done on other threads and control its timing. Console
 * lines pass through an installed writer into a list guarded by a mutex; each new line wakes the
 * waiting calls, which check their condition again, while the other readers return counts or
 * copies. The helpers after the class hold back a model reply until a test opens its gate and
 * compare floats by their bits, where == would hide a difference.
 */
#pragma once

#include "knowledge/console.hpp"
#include "knowledge/rag_index.hpp"
#include "support/fake_http_server.hpp"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace kestrune {

// Catches the knowledge base's console lines for the life of the object.
class ConsoleLines {
public:
    ConsoleLines()
    {
        // The writer keeps a pointer to this object, so the object must stay in place until the
        // destructor has replaced the writer.
        set_knowledge_line_writer([this](std::string_view line) {
            {
                std::lock_guard lock(m_mutex);
                m_lines.emplace_back(line);
            }
            // Notifies after the lock is released, so a woken waiter does not run straight into a
            // mutex still held here.
            m_cv.notify_all();
        });
    }
    // Clears the writer whoever installed it: with two of these alive at once, the first to go
    // would silence the other.
    ~ConsoleLines() { set_knowledge_line_writer({}); }
    ConsoleLines(const ConsoleLines&) = delete;
    ConsoleLines& operator=(const ConsoleLines&) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    std::size_t count() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines.size();
    }
    // Waits until a line equal to `line` has been printed (at least `times` times).
    bool wait_for(const std::string& line, std::size_t times = 1,
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        std::unique_lock lock(m_mutex);
        // The condition is tested before sleeping, so lines printed before the call count too. On
        // a timeout the result is false and the caller has to check it.
        return m_cv.wait_for(lock, timeout, [&] {
            std::size_t seen = 0;
            for (const std::string& l : m_lines)
                seen += l == line ? 1U : 0U;
            return seen >= times;
        });
    }
    // Waits until `times` lines starting with `prefix` have been printed.
    bool wait_for_prefix(const std::string& prefix, std::size_t times = 1,
        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return count_prefix_locked(prefix) >= times; });
    }
    std::size_t count_prefix(const std::string& prefix) const
    {
        std::lock_guard lock(m_mutex);
        return count_prefix_locked(prefix);
    }
    std::vector<std::string> with_prefix(const std::string& prefix) const
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (const std::string& l : m_lines)
            if (l.starts_with(prefix))
                out.push_back(l);
        return out;
    }
    bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return m_lines.size() >= count; });
    }

private:
    // The caller must hold m_mutex. Locking here would deadlock, since std::mutex cannot be locked
    // twice by one thread.
    std::size_t count_prefix_locked(const std::string& prefix) const
    {
        std::size_t n = 0;
        for (const std::string& l : m_lines)
            n += l.starts_with(prefix) ? 1U : 0U;
        return n;
    }

    // Mutable so that the const readers can lock.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<std::string> m_lines;
};

// A reply with this body that waits at the gate until the test opens it.
inline FakeReply held_reply(std::string body, std::shared_ptr<ReplyGate> gate)
{
    FakeReply reply = FakeReply::text(std::move(body), "application/json");
    // The gate is shared: the test keeps its own pointer to open it while the server waits on this
    // one.
    reply.gate = std::move(gate);
    return reply;
}

inline std::uint32_t float_bits(float f)
{
    std::uint32_t bits = 0;
    // Copying the bytes is the defined way to see a float's bits; reading it through a cast
    // pointer is not.
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// Vectors equal bit for bit (so -0.0 differs from 0.0).
inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b)
{
    if (a.size() != b.size())
        return false;
    // Two NaNs with the same bits count as equal here, unlike with ==.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (float_bits(a[i]) != float_bits(b[i]))
            return false;
    return true;
}

} // namespace kestrune
