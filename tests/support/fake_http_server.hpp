#pragma once

#include "core/http.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestrune {

// A tiny HTTP/1.1 server on 127.0.0.1 for tests: scripted replies per path, every request recorded.
// Written on plain sockets so a test controls every byte: replies that are not JSON, broken off, delayed,
// held until the test releases them, or no reply at all. Each connection carries one request and is closed
// after the reply.

// A point where replies wait until the test opens it.
class ReplyGate {
public:
    // Lets every reply waiting here (and every later one) go on.
    void open();
    // True once a reply is waiting here (or has passed), false after the time-out.
    bool wait_until_reached(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until opened or until `stopping` is set; used by the server.
    void pass(const std::atomic<bool>& stopping);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
    int m_reached = 0;
};

struct FakeReply {
    int status = 200;
    // Empty: the registered phrase of the status ("Not Found").
    std::string reason;
    // Sent in this order. "Content-Length" (the body's size) and "Connection: close" are added unless given.
    std::vector<HttpHeader> headers;
    std::string body;
    // Waited before anything is sent.
    std::chrono::milliseconds delay { 0 };
    // Waited after the head, before the body.
    std::chrono::milliseconds body_delay { 0 };
    // Waited at (after `delay`) before anything is sent.
    std::shared_ptr<ReplyGate> gate;
    // Send only this many body bytes, with the Content-Length of the whole body, then close.
    std::optional<std::size_t> truncate_after;
    // Close the connection without sending anything.
    bool drop = false;
    // Exact bytes written instead of the reply built from the fields above (still after delay and gate).
    std::optional<std::string> raw;

    static FakeReply json(const nlohmann::json& value, int status = 200);
    static FakeReply text(std::string body, std::string content_type = "text/plain; charset=utf-8", int status = 200);
    static FakeReply html(std::string body, int status = 200);
};

struct RecordedRequest {
    std::string method;
    // The request target as sent ("/api/tags?x=1"), and its path and query parts.
    std::string target;
    std::string path;
    std::string query;
    // In arrival order, names as sent.
    std::vector<HttpHeader> headers;
    std::string body;

    // First header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
    // The body parsed as JSON; a discarded value when it is not JSON.
    nlohmann::json json_body() const;
};

using FakeHandler = std::function<FakeReply(const RecordedRequest&)>;

class FakeHttpServer {
public:
    // Listens on 127.0.0.1:port (0 picks a free port). Throws std::runtime_error when it cannot listen.
    explicit FakeHttpServer(std::uint16_t port = 0);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:PORT", without a trailing slash.
    std::string base_url() const;
    // base_url() followed by the path ("/page.html").
    std::string url(std::string_view path) const;

    // Replies for a path (the target without its query), each used once, in order.
    void enqueue(const std::string& path, FakeReply reply);
    // Answers a path whenever its queue is empty.
    void set_handler(const std::string& path, FakeHandler handler);
    // Answers every path without a queued reply or handler. Default: 404 with {"error": "no scripted reply
    // for <path>"}.
    void set_fallback(FakeHandler handler);

    // Every request received so far, in arrival order (recorded before the reply is chosen, so a held
    // request is already listed).
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(std::string_view path) const;
    // Waits until at least `count` requests have arrived.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Called for each request as it arrives (before the reply), on the connection's thread.
    void set_request_observer(std::function<void(const RecordedRequest&)> observer);

    // Stops listening, ends every open connection (held replies are abandoned) and joins the threads.
    void stop();

private:
    void accept_loop();
    void serve(int fd);
    FakeReply choose_reply(const RecordedRequest& request);

    int m_listen_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping { false };
    std::thread m_accept_thread;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<RecordedRequest> m_requests;
    std::map<std::string, std::deque<FakeReply>, std::less<>> m_queues;
    std::map<std::string, FakeHandler, std::less<>> m_handlers;
    FakeHandler m_fallback;
    std::function<void(const RecordedRequest&)> m_observer;

    struct Connection {
        int fd;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex m_connections_mutex;
    std::list<Connection> m_connections;
};

// A local port on which nothing listens (at the moment of the call), for refused-connection tests.
std::uint16_t unused_local_port();

} // namespace kestrune
