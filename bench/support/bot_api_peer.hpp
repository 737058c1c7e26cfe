// A lean Bot API stand-in for the Telegram benchmarks on the keep-alive peer (the tests'
// scripted server writes a head and a body apart without TCP_NODELAY, so every answer would
// wait out the client's delayed acknowledgement).
//
// getUpdates answers at most 100 updates from the asked offset on (Telegram's default limit),
// or holds the request until updates are queued or a short hold passes; sendMessage is counted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "keep_alive_peer.hpp"

namespace kavra::bench {

class BotApiPeer {
public:
    static constexpr std::size_t update_limit = 100;
    static constexpr std::chrono::milliseconds poll_hold{150};

    BotApiPeer() = default;

    ~BotApiPeer()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        // The peer, the last member, goes first: its held polls have just been released.
    }

    BotApiPeer(const BotApiPeer&) = delete;
    BotApiPeer& operator=(const BotApiPeer&) = delete;

    std::string base() const { return peer_.base(); }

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

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Json> updates_;  // kept until a poll's offset confirms them
    std::size_t sends_ = 0;
    std::size_t requests_ = 0;
    bool stopping_ = false;
    KeepAlivePeer peer_{[this](const std::string& target, const std::string& body, std::size_t) {
        return answer(target, body);
    }};
};

}  // namespace kavra::bench
