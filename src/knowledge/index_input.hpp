#pragma once

// What the index reader reads from: either text in memory or a file read through a small buffer, so a large
// index is never held whole as text next to its parsed form.

#include "core/os_error.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace kestrune::index_detail {

class Input {
public:
    explicit Input(std::string_view text)
        : m_pos(text.data())
        , m_end(text.data() + text.size())
    {
    }

    explicit Input(int fd)
        : m_fd(fd)
        , m_buffer(BUFFER_SIZE)
    {
        m_pos = m_end = m_buffer.data();
    }

    const char* pos() const { return m_pos; }
    const char* end() const { return m_end; }
    void advance_to(const char* p) { m_pos = p; }
    void skip(std::size_t n) { m_pos += n; }
    std::size_t available() const { return static_cast<std::size_t>(m_end - m_pos); }

    // Makes at least `n` bytes available, fewer only at the end of the input; answers how many there are.
    std::size_t ensure(std::size_t n)
    {
        if (available() >= n || m_fd < 0 || m_eof)
            return available();
        return refill(n);
    }

    // True when nothing can follow what is available.
    bool exhausted() const { return m_fd < 0 || m_eof; }

    const std::string& io_error() const { return m_io_error; }

private:
    static constexpr std::size_t BUFFER_SIZE = 256 * 1024;

    std::size_t refill(std::size_t n)
    {
        const std::size_t kept = available();
        std::memmove(m_buffer.data(), m_pos, kept);
        m_pos = m_buffer.data();
        m_end = m_pos + kept;
        while (!m_eof && available() < n) {
            char* write_at = m_buffer.data() + available();
            const ssize_t got = ::read(m_fd, write_at, m_buffer.size() - available());
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                m_io_error = last_os_error_text();
                m_eof = true;
            } else if (got == 0) {
                m_eof = true;
            } else {
                m_end += got;
            }
        }
        return available();
    }

    const char* m_pos = nullptr;
    const char* m_end = nullptr;
    int m_fd = -1;
    bool m_eof = false;
    std::vector<char> m_buffer;
    std::string m_io_error;
};

} // namespace kestrune::index_detail
