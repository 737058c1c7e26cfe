// A lean Bot API stand-in for the Telegram benchmarks: keep-alive HTTP/1.1 on 127.0.0.1, one
// thread per connection, every answer in one write on a socket without Nagle's delay. The
// tests' scripted server writes a head and a body apart without TCP_NODELAY, so every answer
// waits out the client's delayed acknowledgement (about 40 ms) and that wait, not the program,
// would be measured on both sides.
//
// getUpdates answers at most 100 updates from the asked offset on (Telegram's default limit),
// or holds the request until updates are queued or a short hold passes; sendMessage is counted.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"

namespace kavra::bench {

class BotApiPeer {
public:
    static constexpr std::size_t update_limit = 100;
    static constexpr std::chrono::milliseconds poll_hold{150};

    BotApiPeer()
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

    ~BotApiPeer()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        for (auto& connection : connections_) {
            ::shutdown(connection.fd, SHUT_RDWR);
            connection.reader.join();
            ::close(connection.fd);
        }
    }

    BotApiPeer(const BotApiPeer&) = delete;
    BotApiPeer& operator=(const BotApiPeer&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Queues the updates at once, as a burst from Telegram arrives; a held poll answers them.
    void queue_updates(std::vector<Json> updates)
    {
        {
            std::lock_guard lock(mutex_);
            for (auto& update : updates)
                updates_.push_back(std::move(update));
        }
        changed_.notify_all();
    }

    // Waits until `count` sendMessage calls arrived, at most `limit`.
    bool wait_sends(std::size_t count, std::chrono::seconds limit)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return sends_ >= count; });
    }

    std::size_t requests()
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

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

    std::string answer(const std::string& target, const std::string& body)
    {
        const std::string method = target.substr(target.rfind('/') + 1);
        std::unique_lock lock(mutex_);
        ++requests_;
        if (method == "sendMessage") {
            ++sends_;
            changed_.notify_all();
            return Json{{"ok", true}, {"result", {{"message_id", sends_}}}}.dump();
        }
        if (method != "getUpdates")
            return R"({"ok":true,"result":true})";
        Json request = Json::parse(body, nullptr, false);
        const std::int64_t offset = request.is_object() ? request.value("offset", std::int64_t(0)) : 0;
        auto confirm = [&] {
            while (!updates_.empty() && updates_.front()["update_id"].get<std::int64_t>() < offset)
                updates_.pop_front();
        };
        confirm();
        changed_.wait_for(lock, poll_hold, [&] {
            confirm();
            return stopping_ || !updates_.empty();
        });
        Json result = Json::array();
        for (std::size_t i = 0; i < updates_.size() && i < update_limit; ++i)
            result.push_back(updates_[i]);
        return Json{{"ok", true}, {"result", std::move(result)}}.dump();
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
            const std::string json = answer(target, body);
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                + std::to_string(json.size()) + "\r\n\r\n" + json;
            if (::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
                return;
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::vector<Connection> connections_;  // only the acceptor adds, and only before it is joined
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Json> updates_;  // kept until a poll's offset confirms them
    std::size_t sends_ = 0;
    std::size_t requests_ = 0;
    bool stopping_ = false;
};

}  // namespace kavra::bench
