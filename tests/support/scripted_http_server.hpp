#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kavra::test {

// One request as the server received it.
struct RecordedRequest {
    int connection = 0;  // numbered from 1 in accept order
    // Whether the connection's socket had Nagle's algorithm off when the request came (read back
    // from the socket itself).
    bool no_delay = false;
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    // A body the server only counted (see `ScriptedHttpServer::count_bodies`): its length,
    // and its last bytes (its first ones are `body`).
    bool body_counted = false;
    std::uint64_t body_length = 0;
    std::string body_tail;

    std::string header(const std::string& name) const
    {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

// One piece of a scripted body, written after `delay`.
struct ScriptChunk {
    std::string bytes;
    std::chrono::milliseconds delay{0};
};

// The rest of a reply's body, fed by the test while the server holds the connection open: after
// the reply's own chunks the server writes each piece as it comes (a chunk of its own in chunked
// framing) and ends the body the reply's way once the test releases it. Other connections are
// served meanwhile. Copies share one body. Use it with chunked or close framing.
class HeldBody {
public:
    HeldBody();

    void write(std::string bytes);
    void release();

    struct State;
    std::shared_ptr<State> state;
};

// How the server answers one request.
struct ScriptedReply {
    enum class Framing { length, chunked, close };
    enum class After { finish, cut, hang };

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<ScriptChunk> chunks;
    Framing framing = Framing::length;
    // finish: end the body properly; cut: close the connection right after the chunks (a
    // chunked body without its last chunk, a length body short of its length); hang: write the
    // chunks, then stay silent with the connection open.
    After after = After::finish;
    bool silent = false;  // read the request and never answer
    std::optional<HeldBody> held;
    // The whole answer, head included, waits until the test releases this (its pieces are
    // not written); other connections are served meanwhile.
    std::optional<HeldBody> gate;
    // A body read from this file piece by piece, after the chunks (length framing counts it).
    std::optional<std::filesystem::path> file;

    static ScriptedReply text(int status, std::string body, std::string content_type = "text/plain");
    static ScriptedReply json(int status, std::string body);
    // An event stream (text/event-stream, chunked) split into the given pieces.
    static ScriptedReply sse(std::vector<std::string> pieces);
};

// A scripted HTTP/1.1 server for tests, on 127.0.0.1 unless another loopback address is
// given (tests that tell hosts apart by address use 127.0.0.2, 127.0.0.3, ::1, …): each request
// gets the next reply of the queue (the last one repeats when the queue runs dry), or the
// reply of a script function. Records every request and notices connections that the client
// closes.
class ScriptedHttpServer {
public:
    using Script = std::function<ScriptedReply(const RecordedRequest&, std::size_t index)>;

    ScriptedHttpServer();
    explicit ScriptedHttpServer(Script script, std::string address = "127.0.0.1");
    ~ScriptedHttpServer();

    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& address() const { return address_; }
    std::string base() const
    {
        const bool v6 = address_.find(':') != std::string::npos;
        return "http://" + (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_);
    }

    void push(ScriptedReply reply);
    // Bodies of requests whose target starts with `prefix` are read and counted, never held
    // whole: the recorded request keeps their length and their first and last 64 KiB.
    void count_bodies(std::string prefix);
    std::vector<RecordedRequest> requests();
    // Waits (bounded) until `count` requests arrived.
    bool wait_requests(std::size_t count);
    // Waits (bounded) until a client closed a connection while the server was answering or
    // holding it silent.
    bool wait_client_close();
    int client_closes();

    struct State;

private:
    std::shared_ptr<State> state_;
    std::string address_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens: bound, noted and closed again.
std::uint16_t closed_port();

// A port on 127.0.0.1 that refuses every connection for as long as this lives: held bound and
// never listening, so no other server of a parallel test can take it in the meantime.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A TLS server on 127.0.0.1 with a self-signed certificate made at start by the `openssl`
// command (`openssl s_server`). Clients that check certificates refuse it.
class SelfSignedTlsServer {
public:
    SelfSignedTlsServer();
    ~SelfSignedTlsServer();

    bool ok() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }

private:
    std::filesystem::path dir_;
    int pid_ = -1;
    int out_fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace kavra::test
