// The fake model server as a program of its own, for end-to-end tests driven from outside (Python, shell).
// Usage and script format: tests/support/fake_model_server.md.

#include "support/fake_model_server.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

using kestrune::FakeModelServer;
using kestrune::NamedGates;
using kestrune::RecordedRequest;

namespace {

// Guards std::cout inside print_line, so that a JSON line comes out whole even if two threads
// report at once.
std::mutex g_out_mutex;

// Indent -1 keeps the value on one line, and std::endl flushes it, so a driver reading through a
// pipe sees it at once. Bytes that are not UTF-8, which an error text may quote from the input,
// are replaced; the default handler would throw here instead.
void print_line(const nlohmann::json& value)
{
    std::lock_guard lock(g_out_mutex);
    std::cout << value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

int usage()
{
    std::cerr << "usage: fake_model_server [--port N] [--script FILE] [--record FILE]\n";
    return 2;
}

// Queues the replies in list order, converting each one just before it is queued. If the third of
// three is malformed, the exception leaves the first two queued.
void enqueue_list(FakeModelServer& server, NamedGates& gates, const std::string& path, const nlohmann::json& list)
{
    if (!list.is_array())
        throw std::invalid_argument("the replies for " + path + " must be a list");
    for (const auto& reply : list)
        server.http().enqueue(path, kestrune::fake_reply_from_json(reply, gates));
}

// Keys are taken in the sorted order of nlohmann::json objects, not in the order of the file, and
// take effect one by one. With "chat" and an unknown "zzz", the chat replies are already queued
// when the exception is thrown.
void apply_script(FakeModelServer& server, NamedGates& gates, const nlohmann::json& script)
{
    if (!script.is_object())
        throw std::invalid_argument("the script must be a JSON object");
    for (const auto& [key, value] : script.items()) {
        // main reads the port before the server exists; here the key is only let through, so in a
        // "script" command it changes nothing.
        if (key == "port") {
            continue;
        } else if (key == "models") {
            server.set_models(value.get<std::vector<std::string>>());
        } else if (key == "tags") {
            enqueue_list(server, gates, "/api/tags", value);
        } else if (key == "chat") {
            enqueue_list(server, gates, "/api/chat", value);
        } else if (key == "embeddings") {
            enqueue_list(server, gates, "/api/embeddings", value);
        } else if (key == "embedding") {
            const auto vector = value.get<std::vector<float>>();
            // The vector is captured by copy because the script value may be gone when a request
            // comes; every text gets the same embedding.
            server.set_embedding_function([vector](const std::string&) { return vector; });
        } else if (key == "routes") {
            for (const auto& [path, list] : value.items())
                enqueue_list(server, gates, path, list);
        } else if (key == "defaults") {
            for (const auto& [path, reply] : value.items()) {
                // Converted once, outside the handler, so a malformed reply fails while the script
                // is applied and not during a request.
                const auto fixed = kestrune::fake_reply_from_json(reply, gates);
                server.http().set_handler(path, [fixed](const RecordedRequest&) { return fixed; });
            }
        } else {
            throw std::invalid_argument("unknown script key \"" + key + "\"");
        }
    }
}

// Returns the answer for one command and reports failure by throwing: at() does so for a missing
// key, get() for a wrong type. The command loop in main turns either into an "ok": false line.
nlohmann::json run_command(FakeModelServer& server, NamedGates& gates, const nlohmann::json& command)
{
    const std::string cmd = command.at("cmd").get<std::string>();
    if (cmd == "enqueue") {
        server.http().enqueue(
            command.at("path").get<std::string>(), kestrune::fake_reply_from_json(command.at("reply"), gates));
    } else if (cmd == "default") {
        const auto fixed = kestrune::fake_reply_from_json(command.at("reply"), gates);
        server.http().set_handler(
            command.at("path").get<std::string>(), [fixed](const RecordedRequest&) { return fixed; });
    } else if (cmd == "script") {
        apply_script(server, gates, command.at("script"));
    } else if (cmd == "models") {
        server.set_models(command.at("names").get<std::vector<std::string>>());
    } else if (cmd == "release") {
        // These are the same gates that fake_reply_from_json was given, so a reply and this
        // command meet by name.
        gates.get(command.at("gate").get<std::string>())->open();
    } else if (cmd == "requests") {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& r : server.http().requests())
            list.push_back(kestrune::recorded_request_to_json(r));
        return { { "ok", true }, { "requests", list } };
    } else if (cmd == "quit") {
        ::kill(::getpid(), SIGTERM);
    } else {
        throw std::invalid_argument("unknown command \"" + cmd + "\"");
    }
    // "quit" also reaches this line: main has blocked SIGTERM in all threads, so the signal stays
    // pending for sigwait instead of ending the process inside kill.
    return { { "ok", true } };
}

} // namespace

int main(int argc, char** argv)
{
    std::uint16_t port = 0;
    std::string script_path;
    std::string record_path;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Every option takes a value, so a last argument standing alone is a usage error: with
        // "--port 8080 --record", i is 3 and argc is 4.
        if (i + 1 >= argc)
            return usage();
        if (arg == "--port")
            port = static_cast<std::uint16_t>(std::stoul(argv[++i]));
        else if (arg == "--script")
            script_path = argv[++i];
        else if (arg == "--record")
            record_path = argv[++i];
        else
            return usage();
    }

    // Every thread inherits this mask; the main thread takes the signals with sigwait.
    sigset_t signals;
    // This has to come before the server and the command thread are created. A thread started
    // earlier would keep the signals unblocked, and SIGTERM could then end the process without
    // reaching sigwait.
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a peer that has closed its end then gives an error instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        nlohmann::json script = nlohmann::json::object();
        if (!script_path.empty()) {
            std::ifstream in(script_path);
            if (!in)
                throw std::invalid_argument("cannot open " + script_path);
            script = nlohmann::json::parse(in);
            // A port from the command line wins; zero counts as not given.
            if (port == 0 && script.is_object() && script.contains("port"))
                port = script["port"].get<std::uint16_t>();
        }
        auto server = std::make_unique<FakeModelServer>(port);
        NamedGates gates;
        apply_script(*server, gates, script);

        std::ofstream record;
        std::mutex record_mutex;
        if (!record_path.empty()) {
            // Append mode keeps the records of earlier runs.
            record.open(record_path, std::ios::app);
            if (!record)
                throw std::invalid_argument("cannot open " + record_path);
            server->http().set_request_observer([&](const RecordedRequest& r) {
                std::lock_guard lock(record_mutex);
                record << kestrune::recorded_request_to_json(r).dump() << std::endl;
            });
        }

        // Printed only after the script and the observer are in place, so a driver that waits for
        // this line can send requests straight away.
        print_line({ { "port", server->port() }, { "base_url", server->base_url() } });

        // Commands come on standard input, one JSON object a line; each gets one JSON line back. At the end
        // of input the server keeps running until it is sent SIGTERM or SIGINT.
        std::thread commands([&] {
            std::string line;
            while (std::getline(std::cin, line)) {
                // A blank line gets no answer, so a driver must not wait for one.
                if (line.find_first_not_of(" \t\r") == std::string::npos)
                    continue;
                try {
                    // Parsing happens inside the try as well, so malformed JSON is answered with
                    // an error and the loop goes on.
                    print_line(run_command(*server, gates, nlohmann::json::parse(line)));
                } catch (const std::exception& e) {
                    print_line({ { "ok", false }, { "error", e.what() } });
                }
            }
        });
        commands.detach();

        int received = 0;
        sigwait(&signals, &received);
        server->http().stop();
        // _Exit runs no destructors and flushes no streams; the record file needs nothing here, as
        // each record was flushed when written.
        std::cout.flush();
        // The command thread may still be blocked reading standard input.
        std::_Exit(0);
    } catch (const std::exception& e) {
        std::cerr << "fake_model_server: " << e.what() << "\n";
        return 1;
    }
}
