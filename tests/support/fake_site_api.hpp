/*
 * Plays the site for code under test and keeps a log of what was asked of it. A test queues
 * replies or sets a download size, lets the code run, then reads the log back as copies. One mutex
 * guards the queue, the log and the download settings, and the coroutines await nothing while they
 * hold it.
 */
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chats/site_api.hpp"

namespace kavra::test {

// The site as the chat commands see it: records every request and download, answers with the
// queued replies (the last one repeats) and serves downloads of a set size.
class FakeSiteApi final : public chats::SiteApi {
public:
    struct Request {
        std::string method;
        std::string path;
        std::optional<std::string> body_json;
    };
    struct Download {
        std::string path;
        std::uint64_t cap_bytes = 0;
        // Bytes really served: the smaller of the cap and the file size, or 0 when the download
        // failed.
        std::uint64_t handed_bytes = 0;
    };

    boost::asio::awaitable<Result<chats::SiteReply>> request_authed(std::string method, std::string path,
                                                                    std::optional<std::string> body_json) override
    {
        // An asio awaitable starts only when it is awaited, so a call whose result is dropped
        // records nothing.
        std::lock_guard held(mutex_);
        requests_.push_back({std::move(method), std::move(path), std::move(body_json)});
        if (replies_.empty())
            co_return Error("нет ответа");
        // Copied, not moved, because the last reply stays queued: with A and B pushed, three
        // requests get A, B, B.
        auto reply = replies_.front();
        if (replies_.size() > 1)
            replies_.pop_front();
        co_return reply;
    }

    boost::asio::awaitable<Result<std::string>> download_site_file(std::string path, std::uint64_t cap_bytes) override
    {
        std::lock_guard held(mutex_);
        Download download{std::move(path), cap_bytes, 0};
        if (download_error_) {
            downloads_.push_back(download);
            co_return Error(*download_error_);
        }
        // A cap of 4 on a file of 10 bytes hands out "vvvv", cut short without an error.
        download.handed_bytes = std::min(cap_bytes, file_bytes_);
        downloads_.push_back(download);
        co_return std::string(download.handed_bytes, 'v');
    }

    void push(Result<chats::SiteReply> reply)
    {
        std::lock_guard held(mutex_);
        replies_.push_back(std::move(reply));
    }
    void serve_file(std::uint64_t size_bytes)
    {
        std::lock_guard held(mutex_);
        file_bytes_ = size_bytes;
        // Ends an earlier fail_downloads, which otherwise fails each later download.
        download_error_.reset();
    }
    void fail_downloads(std::string text)
    {
        std::lock_guard held(mutex_);
        download_error_ = std::move(text);
    }
    std::vector<Request> requests() const
    {
        std::lock_guard held(mutex_);
        return requests_;
    }
    std::vector<Download> downloads() const
    {
        std::lock_guard held(mutex_);
        return downloads_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<Result<chats::SiteReply>> replies_;
    std::vector<Request> requests_;
    std::vector<Download> downloads_;
    std::uint64_t file_bytes_ = 0;
    std::optional<std::string> download_error_;
};

}  // namespace kavra::test
