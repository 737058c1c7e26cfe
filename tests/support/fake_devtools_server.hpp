#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// A DevTools peer for tests. It speaks the browser's pipe protocol (each message one JSON text
// ended by a NUL byte) and answers each message it receives as its script says, on a thread of
// its own. A client reaches it through a pair of pipes (`pipes`), or, for a stand-in browser
// started as a child, through a loopback TCP connection that the child joins to its
// descriptors 3 and 4 (see `bridge_script`). One client at a time; a new one replaces the old.
namespace kavra::test {

class FakeDevtoolsServer {
public:
    // What the server does with one received message: send these texts in order, then close
    // the connection when `close` is set.
    struct Answer {
        std::vector<std::string> replies;
        bool close = false;
    };
    // Gets the received text and its command id (0 when it has none).
    using Script = std::function<Answer(const std::string& text, std::uint64_t id)>;

    // The client's ends of a pair of pipes, both close-on-exec and the caller's to close.
    struct ClientEnds {
        int from_peer = -1;  // replies and events come out here
        int to_peer = -1;    // commands go in here
    };

    explicit FakeDevtoolsServer(Script script);
    ~FakeDevtoolsServer();
    FakeDevtoolsServer(const FakeDevtoolsServer&) = delete;
    FakeDevtoolsServer& operator=(const FakeDevtoolsServer&) = delete;

    // A new client over a new pair of pipes.
    ClientEnds pipes();

    // The loopback port a bridging child connects to.
    std::uint16_t port() const { return port_; }
    // Bash lines that join descriptors 3 and 4 to the server at `port_variable`'s port, then
    // become the copying from the server to descriptor 4 (so the shell's pid stays the bridge's).
    static std::string bridge_script(const std::string& port_variable);

    // Sends a text to the connected client now.
    void send(std::string text);
    std::vector<std::string> received();
    // Waits (bounded) until `count` messages arrived.
    bool wait_received(std::size_t count);
    // Clients connected so far.
    int connections();

    struct State;

private:
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace kavra::test
