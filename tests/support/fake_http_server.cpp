/*
 * A small HTTP/1.1 server on the loopback address that gives scripted replies and records what it
 * was asked. One thread accepts connections and starts a thread for each; that thread reads a
 * single request, records it, tells the observer, chooses a reply, sends it and closes. m_mutex
 * guards the script and the recorded requests, while m_connections_mutex guards the list of
 * threads. Blocking reads, delays and gates check m_stopping at short intervals, which lets stop()
 * join the threads without waiting out a long delay.
 */
#include "support/fake_http_server.hpp"

#include "core/json_value.hpp"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kestrune {

namespace {

    // Handles ASCII letters only and ignores the locale, which is enough for header names and hex
    // digits.
    char lower(char c)
    {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }

    bool same_name(std::string_view a, std::string_view b)
    {
        // The sizes must be compared first: this form of std::equal reads as many characters from
        // b as a has.
        return a.size() == b.size()
            && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
    }

    std::string_view trim(std::string_view s)
    {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
            s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
            s.remove_suffix(1);
        return s;
    }

    // Sleeps in short steps so a stopping server does not wait out a long delay.
    void pause(std::chrono::milliseconds total, const std::atomic<bool>& stopping)
    {
        const auto end = std::chrono::steady_clock::now() + total;
        while (!stopping.load() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                std::chrono::milliseconds(20), end - std::chrono::steady_clock::now()));
    }

    // Reads more bytes into `buffer`; false on end of stream, error or stop.
    bool read_more(int fd, std::string& buffer, const std::atomic<bool>& stopping)
    {
        char chunk[16384];
        while (!stopping.load()) {
            pollfd p { fd, POLLIN, 0 };
            // Waits at most 50 ms at a time, so a stop request is noticed even when the peer sends
            // nothing.
            const int ready = ::poll(&p, 1, 50);
            if (ready < 0 && errno != EINTR)
                return false;
            // Covers both a timeout and an interrupted poll; either way the stop flag is looked at
            // again.
            if (ready <= 0)
                continue;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            // Zero means the peer closed its side, and callers treat that like an error because
            // the request is incomplete.
            if (n <= 0)
                return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        return false;
    }

    void write_all(int fd, std::string_view bytes)
    {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL makes a write to a closed connection fail with an error; otherwise
            // SIGPIPE would end the whole test program.
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            // send may take just part of the bytes, so the loop goes on with the rest.
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Accepts digits only, with no sign, prefix or blanks, which is why callers trim first. For
    // example, "1a" in base 16 gives 1 * 16 + 10 = 26, while in base 10 the letter makes it
    // nullopt.
    std::optional<std::size_t> parse_size(std::string_view text, int base)
    {
        std::size_t value = 0;
        if (text.empty())
            return std::nullopt;
        for (char c : text) {
            int digit = -1;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (base == 16 && lower(c) >= 'a' && lower(c) <= 'f')
                digit = lower(c) - 'a' + 10;
            if (digit < 0)
                return std::nullopt;
            value = value * static_cast<std::size_t>(base) + static_cast<std::size_t>(digit);
        }
        return value;
    }

    // Reads one request; nullopt when the peer closed or sent something that is not HTTP.
    std::optional<RecordedRequest> read_request(int fd, const std::atomic<bool>& stopping)
    {
        std::string buffer;
        std::size_t head_end;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            // Gives up once more than 1 MiB has arrived without the blank line that ends the
            // headers.
            if (buffer.size() > (1U << 20) || !read_more(fd, buffer, stopping))
                return std::nullopt;
        }
        RecordedRequest request;
        // A view into buffer, so everything needed from the head must be copied into the request
        // before buffer is changed below.
        const std::string_view head(buffer.data(), head_end);
        std::size_t line_end = head.find("\r\n");
        const std::string_view request_line = head.substr(0, line_end);
        const std::size_t sp1 = request_line.find(' ');
        const std::size_t sp2 = request_line.rfind(' ');
        // The method ends at the first space and the target at the last one. If both are the same
        // space, or there is none, a part is missing.
        if (sp1 == std::string_view::npos || sp2 == sp1)
            return std::nullopt;
        request.method = std::string(request_line.substr(0, sp1));
        request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
        const std::size_t q = request.target.find('?');
        // Without a question mark q is npos and the whole target is the path. For example,
        // "/search?q=a" gives the path "/search" and the query "q=a".
        request.path = request.target.substr(0, q);
        request.query = q == std::string::npos ? std::string() : request.target.substr(q + 1);
        // line_end points at the break before the next header line. It becomes npos on the last
        // line, since head stops short of the final break, and that ends the loop.
        while (line_end != std::string_view::npos && line_end < head.size()) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string_view line
                = head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
            const std::size_t colon = line.find(':');
            // Lines without a colon are skipped and do not fail the request.
            if (colon != std::string_view::npos)
                request.headers.push_back(
                    { std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))) });
        }
        // Removes the head and its four closing bytes; what remains is the part of the body that
        // came in the same reads.
        buffer.erase(0, head_end + 4);

        // A client that sends this header holds back its body until it is told to continue, so the
        // answer has to go out before the body is read.
        if (const auto expect = request.header("Expect"); expect && same_name(*expect, "100-continue"))
            write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");

        const auto encoding = request.header("Transfer-Encoding");
        if (encoding && same_name(*encoding, "chunked")) {
            for (;;) {
                std::size_t eol;
                while ((eol = buffer.find("\r\n")) == std::string::npos)
                    if (!read_more(fd, buffer, stopping))
                        return std::nullopt;
                std::string_view size_text(buffer.data(), eol);
                // A chunk size may be followed by a semicolon and extensions, which are cut off
                // here. Without a semicolon the whole line is kept.
                size_text = size_text.substr(0, size_text.find(';'));
                const auto size = parse_size(trim(size_text), 16);
                if (!size)
                    return std::nullopt;
                buffer.erase(0, eol + 2);
                if (*size == 0) {
                    // Trailers, if any, end with an empty line.
                    while (buffer.find("\r\n") == std::string::npos)
                        if (!read_more(fd, buffer, stopping))
                            break;
                    break;
                }
                // The two extra bytes are the line break after the chunk's data. A size line of
                // "5" therefore needs 7 bytes in the buffer, of which 5 go to the body and all 7
                // are removed.
                while (buffer.size() < *size + 2)
                    if (!read_more(fd, buffer, stopping))
                        return std::nullopt;
                request.body.append(buffer, 0, *size);
                buffer.erase(0, *size + 2);
            }
        } else if (const auto length_text = request.header("Content-Length")) {
            const auto length = parse_size(trim(*length_text), 10);
            if (!length)
                return std::nullopt;
            while (buffer.size() < *length)
                if (!read_more(fd, buffer, stopping))
                    return std::nullopt;
            // Bytes beyond the stated length are ignored, as a connection carries one request.
            // With neither header present the body stays empty.
            request.body = buffer.substr(0, *length);
        }
        return request;
    }

    std::string reason_for(int status)
    {
        std::string text = http_status_text(status);
        // Keeps what follows the first space, so "404 Not Found" becomes "Not Found". If there is
        // no space, npos + 1 wraps to 0 and nothing is removed.
        text.erase(0, text.find(' ') + 1);
        return text == "<unknown status code>" ? std::string("Unknown") : text;
    }

    bool has(const std::vector<HttpHeader>& headers, std::string_view name)
    {
        return std::any_of(
            headers.begin(), headers.end(), [&](const HttpHeader& h) { return same_name(h.name, name); });
    }

    // The order matters to tests: delay first, then the gate, then drop or raw, and only then a
    // normal head and body.
    void send_reply(int fd, const FakeReply& reply, const std::atomic<bool>& stopping)
    {
        pause(reply.delay, stopping);
        if (reply.gate)
            reply.gate->pass(stopping);
        // Returning without a byte makes serve close the connection, which the client sees as a
        // reply that never came.
        if (stopping.load() || reply.drop)
            return;
        // Raw bytes replace the whole answer, so status, headers, body and the later settings are
        // not used.
        if (reply.raw) {
            write_all(fd, *reply.raw);
            return;
        }
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " "
            + (reply.reason.empty() ? reason_for(reply.status) : reply.reason) + "\r\n";
        for (const auto& h : reply.headers)
            head += h.name + ": " + h.value + "\r\n";
        // States the full body size even if truncate_after cuts the body. With a body of 10 bytes
        // cut to 4, the client is promised 10, gets 4 and then sees the connection close.
        if (!has(reply.headers, "Content-Length") && !has(reply.headers, "Transfer-Encoding"))
            head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        // Matches what serve does: the socket is closed after one reply, so clients should not try
        // to reuse it.
        if (!has(reply.headers, "Connection"))
            head += "Connection: close\r\n";
        head += "\r\n";
        write_all(fd, head);
        // The head is already sent, so this delays only the body and lets a test reach the state
        // between the two.
        pause(reply.body_delay, stopping);
        if (stopping.load())
            return;
        std::string_view body(reply.body);
        if (reply.truncate_after)
            body = body.substr(0, std::min(*reply.truncate_after, body.size()));
        write_all(fd, body);
    }

} // namespace

// ----- ReplyGate --------------------------------------------------------------------------------------------

void ReplyGate::open()
{
    {
        // A gate stays open for good, so replies that reach it later pass straight through.
        std::lock_guard lock(m_mutex);
        m_open = true;
    }
    m_cv.notify_all();
}

bool ReplyGate::wait_until_reached(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [this] { return m_reached > 0; });
}

void ReplyGate::pass(const std::atomic<bool>& stopping)
{
    std::unique_lock lock(m_mutex);
    // Counts the arrival before blocking, so wait_until_reached can return while the reply is
    // still being held.
    ++m_reached;
    m_cv.notify_all();
    // The server's stop() does not notify this condition variable, so the wait wakes every 20 ms
    // to check the flag.
    while (!m_open && !stopping.load())
        m_cv.wait_for(lock, std::chrono::milliseconds(20));
}

// ----- FakeReply and RecordedRequest ------------------------------------------------------------------------

FakeReply FakeReply::json(const nlohmann::json& value, int status)
{
    FakeReply reply;
    reply.status = status;
    reply.headers.push_back({ "Content-Type", "application/json; charset=utf-8" });
    reply.body = value.dump();
    return reply;
}

FakeReply FakeReply::text(std::string body, std::string content_type, int status)
{
    FakeReply reply;
    reply.status = status;
    reply.headers.push_back({ "Content-Type", std::move(content_type) });
    reply.body = std::move(body);
    return reply;
}

FakeReply FakeReply::html(std::string body, int status)
{
    return text(std::move(body), "text/html; charset=utf-8", status);
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const
{
    // If a header was sent more than once, the first value is returned; header_count shows how
    // many there were.
    for (const auto& h : headers)
        if (same_name(h.name, name))
            return h.value;
    return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const
{
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const HttpHeader& h) { return same_name(h.name, name); }));
}

nlohmann::json RecordedRequest::json_body() const
{
    // With exceptions turned off, a body that is not JSON gives a discarded value, which
    // is_discarded() reports.
    return nlohmann::json::parse(body, nullptr, false);
}

// ----- FakeHttpServer ---------------------------------------------------------------------------------------

FakeHttpServer::FakeHttpServer(std::uint16_t port)
{
    m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen_fd < 0)
        throw std::runtime_error(std::string("fake server: socket: ") + std::strerror(errno));
    // Lets a test bind a fixed port again while old connections on it are still in the TIME_WAIT
    // state.
    const int yes = 1;
    ::setsockopt(m_listen_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_listen_fd, 64) != 0) {
        // The message is saved before close, which could change errno.
        const std::string why = std::strerror(errno);
        ::close(m_listen_fd);
        throw std::runtime_error("fake server: cannot listen on port " + std::to_string(port) + ": " + why);
    }
    socklen_t length = sizeof address;
    ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
    // Port 0 asks the system for a free port, so the real number has to be read back from the
    // socket.
    m_port = ntohs(address.sin_port);
    // Set before the accept thread starts, because a request may need it as soon as that thread
    // runs.
    m_fallback = [](const RecordedRequest& request) {
        return FakeReply::json({ { "error", "no scripted reply for " + request.path } }, 404);
    };
    m_accept_thread = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer()
{
    stop();
}

std::string FakeHttpServer::base_url() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

std::string FakeHttpServer::url(std::string_view path) const
{
    return base_url() + std::string(path);
}

void FakeHttpServer::enqueue(const std::string& path, FakeReply reply)
{
    std::lock_guard lock(m_mutex);
    // Replies for one path are used up in the order they were queued; the path is matched without
    // its query.
    m_queues[path].push_back(std::move(reply));
}

void FakeHttpServer::set_handler(const std::string& path, FakeHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_handlers[path] = std::move(handler);
}

void FakeHttpServer::set_fallback(FakeHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_fallback = std::move(handler);
}

void FakeHttpServer::set_request_observer(std::function<void(const RecordedRequest&)> observer)
{
    std::lock_guard lock(m_mutex);
    m_observer = std::move(observer);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<RecordedRequest> FakeHttpServer::requests_to(std::string_view path) const
{
    std::vector<RecordedRequest> out;
    std::lock_guard lock(m_mutex);
    for (const auto& r : m_requests)
        if (r.path == path)
            out.push_back(r);
    return out;
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    // The predicate counts every request since the start, so earlier ones count too and the call
    // may return at once.
    return m_cv.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
}

// A queued reply comes first, then the path's handler, then the fallback. An emptied queue stays
// in the map but no longer counts, so the handler takes over after the last queued reply.
FakeReply FakeHttpServer::choose_reply(const RecordedRequest& request)
{
    FakeHandler handler;
    {
        std::lock_guard lock(m_mutex);
        if (auto q = m_queues.find(request.path); q != m_queues.end() && !q->second.empty()) {
            FakeReply reply = std::move(q->second.front());
            q->second.pop_front();
            return reply;
        }
        if (auto h = m_handlers.find(request.path); h != m_handlers.end())
            handler = h->second;
        else
            handler = m_fallback;
    }
    // Called on a copy and without the lock, so a handler may call the server's own methods, such
    // as enqueue or requests, without a deadlock.
    return handler(request);
}

void FakeHttpServer::accept_loop()
{
    while (!m_stopping.load()) {
        pollfd p { m_listen_fd, POLLIN, 0 };
        const int ready = ::poll(&p, 1, 50);
        // A timeout or an error just leads back to the check of the stop flag.
        if (ready <= 0)
            continue;
        const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Heads and bodies go out in separate writes; without this they wait on delayed acknowledgements.
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        std::lock_guard lock(m_connections_mutex);
        // Reap finished connections so a long test does not pile up threads.
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            // The flag is set as the thread's last step, so join returns almost at once and does
            // not hold up new connections.
            if (it->done->load()) {
                it->thread.join();
                it = m_connections.erase(it);
            } else {
                ++it;
            }
        }
        // Shared by the thread and the list entry, so the flag lives as long as either of them
        // needs it.
        auto done = std::make_shared<std::atomic<bool>>(false);
        m_connections.push_back({ fd, std::thread([this, fd, done] {
                                     serve(fd);
                                     done->store(true);
                                 }),
            done });
    }
}

void FakeHttpServer::serve(int fd)
{
    auto request = read_request(fd, m_stopping);
    if (request) {
        std::function<void(const RecordedRequest&)> observer;
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the reply is sent, so a client that has its answer can already find
            // the request in requests().
            m_requests.push_back(*request);
            observer = m_observer;
        }
        m_cv.notify_all();
        // Runs outside the lock and before the reply is chosen, so an observer can still queue the
        // reply for this very request.
        if (observer)
            observer(*request);
        send_reply(fd, choose_reply(*request), m_stopping);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

void FakeHttpServer::stop()
{
    // The first call does the work and later ones return at once, so a test may stop the server
    // before the destructor does.
    if (m_stopping.exchange(true))
        return;
    // Wakes the accept loop's poll at once.
    ::shutdown(m_listen_fd, SHUT_RDWR);
    // The accept thread has to end before the list is taken; otherwise it could add a connection
    // that nobody joins.
    if (m_accept_thread.joinable())
        m_accept_thread.join();
    ::close(m_listen_fd);
    std::list<Connection> connections;
    {
        std::lock_guard lock(m_connections_mutex);
        // Swapped into a local list, so the joins below run without holding the mutex.
        connections.swap(m_connections);
    }
    for (auto& c : connections)
        c.thread.join();
}

// Binds to port 0 to learn a free port number and closes the socket again. Nothing listens there,
// so a connection is refused unless another program takes the port in the meantime.
std::uint16_t unused_local_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

} // namespace kestrune
