#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// A DevTools endpoint for tests: a WebSocket server on 127.0.0.1 that answers each message it
// receives as its script says, on a thread of its own. One client at a time; a new connection
// replaces the old one.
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

    explicit FakeDevtoolsServer(Script script);
    ~FakeDevtoolsServer();
    FakeDevtoolsServer(const FakeDevtoolsServer&) = delete;
    FakeDevtoolsServer& operator=(const FakeDevtoolsServer&) = delete;

    std::uint16_t port() const { return port_; }
    // The browser-level WebSocket path, as a browser writes it in its port file.
    static std::string path() { return "/devtools/browser/fake"; }
    std::string endpoint() const { return "ws://127.0.0.1:" + std::to_string(port_) + path(); }

    // Sends a text to the connected client now.
    void send(std::string text);
    std::vector<std::string> received();
    // Waits (bounded) until `count` messages arrived.
    bool wait_received(std::size_t count);
    // Connections accepted so far.
    int connections();

    struct State;

private:
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace kavra::test
