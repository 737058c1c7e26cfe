#include "core/async_lock.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace kavra {

namespace asio = boost::asio;

// A waiter sleeps on a timer that never expires; the hand-over marks it `granted` under the
// lock's mutex and wakes it by cancelling the timer on the timer's own executor. A wait that
// ends without `granted` was cancelled by the waiter's caller.
struct AsyncLock::Waiter {
    explicit Waiter(const asio::any_io_executor& executor)
        : timer(executor, asio::steady_timer::time_point::max())
    {
    }
    asio::steady_timer timer;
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
    boost::system::error_code ended;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ended));
    {
        std::lock_guard guard(mutex_);
        if (waiter->granted)
            co_return Held(this);
        waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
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
    // A timer is not safe to touch from two threads at once: the waker runs on its executor.
    auto executor = next->timer.get_executor();
    asio::post(executor, [next = std::move(next)] { next->timer.cancel(); });
}

}  // namespace kavra
