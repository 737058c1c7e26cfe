#pragma once

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

// A lock that coroutines wait for without holding a thread, for work that must run one at a
// time across tasks on any executor (one desktop action at a time in the whole process, say).
namespace kavra {

class AsyncLock {
public:
    // Ownership of the lock; releasing it (on destruction) hands it to the longest waiter.
    class Held {
    public:
        Held() = default;
        Held(Held&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Held& operator=(Held&& other) noexcept;
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() { release(); }
        void release();
        explicit operator bool() const { return lock_ != nullptr; }

    private:
        friend class AsyncLock;
        explicit Held(AsyncLock* lock) : lock_(lock) {}
        AsyncLock* lock_ = nullptr;
    };

    AsyncLock() = default;
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;

    // Waits, in arrival order, until the lock is free and takes it; resumes on the awaiting
    // coroutine's executor. The wait is cancellable through the awaiting operation's slot: a
    // cancelled wait throws `operation_aborted` and never holds the lock, unless the lock was
    // handed over at the same moment, in which case the caller holds it (and its next
    // cancellable wait ends at once). The lock must outlive every waiter and holder.
    boost::asio::awaitable<Held> acquire();

    // True while some coroutine holds the lock.
    bool held() const;

private:
    struct Waiter;
    void unlock();

    mutable std::mutex mutex_;
    bool held_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace kavra
