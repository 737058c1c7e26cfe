#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "host/app.hpp"

namespace kavra::host {

// A main thread without a window loop: work posted from any thread runs when the owning
// thread pumps the queue. Used by kavra-invoke and the in-process test harness.
class MainQueue final : public MainThread {
public:
    void post(std::function<void()> work) override;

    // Runs every queued item, then waits up to `wait` for more (or for `notify`). Returns
    // whether anything ran.
    bool pump(std::chrono::milliseconds wait);

    // Wakes a pump that is waiting, so its caller can check its own condition again.
    void notify();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool notified_ = false;
};

}  // namespace kavra::host
