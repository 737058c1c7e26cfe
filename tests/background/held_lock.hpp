#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kavra::test {

// A store's lock held on a thread of its own, as a slow write elsewhere holds it. `hold` takes
// the lock and calls the `wait` it is given while holding it; `wait` returns when the test
// calls `release`, or by itself after a generous bound, so a main thread stuck behind the lock
// ends the test instead of hanging it (`released_by_test` then answers false).
class HeldLock {
public:
    using Hold = std::function<void(const std::function<void()>& wait)>;

    explicit HeldLock(Hold hold)
        : thread_([this, hold = std::move(hold)] { hold([this] { wait(); }); })
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return holding_; });
    }
    ~HeldLock()
    {
        release();
        thread_.join();
    }

    void release()
    {
        std::lock_guard lock(mutex_);
        if (!timed_out_)
            released_ = true;
        changed_.notify_all();
    }
    bool released_by_test()
    {
        std::lock_guard lock(mutex_);
        return released_;
    }

private:
    static constexpr std::chrono::seconds bound{5};

    void wait()
    {
        std::unique_lock lock(mutex_);
        holding_ = true;
        changed_.notify_all();
        if (!changed_.wait_for(lock, bound, [this] { return released_; }))
            timed_out_ = true;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool released_ = false;
    bool timed_out_ = false;
    std::thread thread_;
};

}  // namespace kavra::test
