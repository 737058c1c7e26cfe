#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <utility>

namespace kavra::browser {

// The agent's browser: its profile folder and the time of its last use. No browser process
// exists until the browser tools are built, so closing has nothing to do.
class Browser {
public:
    Browser(std::filesystem::path profile, std::chrono::system_clock::time_point last_use)
        : profile_(std::move(profile)), last_use_(last_use)
    {
    }

    const std::filesystem::path& profile() const { return profile_; }
    std::chrono::system_clock::time_point last_use() const
    {
        std::lock_guard held(mutex_);
        return last_use_;
    }

    // Closes the browser process when one runs; never fails.
    boost::asio::awaitable<void> close() { co_return; }

private:
    std::filesystem::path profile_;
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point last_use_;
};

}  // namespace kavra::browser
