// A keep-alive HTTP/1.1 peer on 127.0.0.1 for the HTTP benchmarks: one thread per connection,
// every answer a 200 with a JSON body, sent in one write on a socket without Nagle's delay. A
// head and a body written apart would wait out the client's delayed acknowledgement (about
// 40 ms) on both sides, and that wait, not the program, would be measured.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kavra::bench {

class KeepAlivePeer {
public:
    // The JSON body for one request, from its target (path and query) and its body, and the
    // request's number counting from 1. Called on the connection's thread; may block (a held
    // long poll), so an owner whose answers block must release them before the peer goes.
    using Answer = std::function<std::string(const std::string& target, const std::string& body, std::size_t number)>;

    explicit KeepAlivePeer(Answer answer) : answer_(std::move(answer))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0
            || ::listen(listener_, 16) != 0
            || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            std::abort();
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_all(); });
    }

    ~KeepAlivePeer()
    {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        // A connection still open (a pooled client's) is ended here: its reader then returns.
        for (auto& connection : connections_) {
            ::shutdown(connection.fd, SHUT_RDWR);
            connection.reader.join();
            ::close(connection.fd);
        }
    }

    KeepAlivePeer(const KeepAlivePeer&) = delete;
    KeepAlivePeer& operator=(const KeepAlivePeer&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::size_t requests() const { return requests_.load(); }

private:
    struct Connection {
        int fd;
        std::thread reader;
    };

    void accept_all()
    {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            connections_.push_back(Connection{fd, std::thread([this, fd] { serve(fd); })});
        }
    }

    void serve(int fd)
    {
        std::string buffer;
        char chunk[65536];
        for (;;) {
            std::size_t head_end;
            while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n <= 0)
                    return;
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            std::string head = buffer.substr(0, head_end);
            const std::size_t target_start = head.find(' ') + 1;
            const std::string target = head.substr(target_start, head.find(' ', target_start) - target_start);
            for (auto& c : head)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::size_t length = 0;
            if (auto at = head.find("content-length:"); at != std::string::npos)
                length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
            while (buffer.size() < head_end + 4 + length) {
                ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n <= 0)
                    return;
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            const std::string body = buffer.substr(head_end + 4, length);
            buffer.erase(0, head_end + 4 + length);
            const std::string json = answer_(target, body, ++requests_);
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                + std::to_string(json.size()) + "\r\n\r\n" + json;
            if (::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
                return;
        }
    }

    Answer answer_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> requests_{0};
    std::thread acceptor_;
    std::vector<Connection> connections_;  // only the acceptor adds, and only before it is joined
};

}  // namespace kavra::bench
