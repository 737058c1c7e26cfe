#include "core/async_lock.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>


namespace kavra {

namespace asio = boost::asio;

// A waiter sleeps on a one-slot channel; the hand-over marks it `granted` under the lock's
// mutex and sends into the channel. The channel is safe across threads and keeps a wake-up
// that comes before the waiter has begun to wait (a timer cancelled then would be missed, and
// the waiter would sleep for ever). A wait that ends without `granted` was cancelled by the
// waiter's caller.
struct AsyncLock::Waiter {
    explicit Waiter(const asio::any_io_executor& executor)
        : wake(executor, 1)
    {
    }
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
    bool granted = false;
};

AsyncLock::Held& AsyncLock::Held::operator=(Held&& other) noexcept
{
    if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
}

void AsyncLock::Held::release()
{
    if (AsyncLock* lock = std::exchange(lock_, nullptr))
        lock->unlock();
}

asio::awaitable<AsyncLock::Held> AsyncLock::acquire()
{
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
        std::lock_guard guard(mutex_);
        if (!held_) {
            held_ = true;
            co_return Held(this);
        }
        waiters_.push_back(waiter);
    }
    // A frame destroyed while it waits (its executor shut down with the program) is never
    // resumed: this leaves the queue on its behalf, and passes on a lock handed to it at that
    // moment, so the lock is never left held by a waiter that is gone.
    struct Abandoned {
        AsyncLock& lock;
        std::shared_ptr<Waiter> waiter;
        bool settled = false;
        ~Abandoned()
        {
            if (settled)
                return;
            bool granted = false;
            {
                std::lock_guard guard(lock.mutex_);
                granted = waiter->granted;
                if (!granted)
                    std::erase(lock.waiters_, waiter);
            }
            if (granted)
                lock.unlock();
        }
    } abandoned{*this, waiter};
    boost::system::error_code ended;
    co_await waiter->wake.async_receive(asio::redirect_error(asio::use_awaitable, ended));
    abandoned.settled = true;
    {
        std::lock_guard guard(mutex_);
        if (waiter->granted)
            co_return Held(this);
        std::erase(waiters_, waiter);
    }
    throw boost::system::system_error(asio::error::operation_aborted, "AsyncLock::acquire");
}

bool AsyncLock::held() const
{
    std::lock_guard guard(mutex_);
    return held_;
}

void AsyncLock::unlock()
{
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard guard(mutex_);
        if (waiters_.empty()) {
            held_ = false;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
        next->granted = true;
    }
    // The one slot is free: only this hand-over ever sends to a waiter.
    next->wake.try_send(boost::system::error_code{});
}

}  // namespace kavra
