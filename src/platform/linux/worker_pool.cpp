/*
 * Runs posted work on threads started on demand, which share one queue under one mutex that is
 * released while work runs.
 */
#include "platform/linux/worker_pool.hpp"

#include <utility>

namespace kavra::platform::linux_shell {

WorkerPool::WorkerPool(std::size_t threads) : limit_(threads == 0 ? 1 : threads) {}

WorkerPool::~WorkerPool()
{
    std::vector<std::jthread> threads;
    {
        // With the queue emptied, a stop request makes the wait in `run` return false. The lock
        // must be released before the join, since waking threads need it to leave.
        std::lock_guard held(mutex_);
        queue_.clear();
        threads.swap(threads_);
    }
    for (auto& thread : threads)
        thread.request_stop();
    // The jthreads join as they go out of scope.
}

void WorkerPool::post(Work work)
{
    std::lock_guard held(mutex_);
    queue_.push_back(std::move(work));
    // One idle thread and two queued items give 1 < 2, so another thread starts if the limit
    // allows.
    if (idle_ < queue_.size() && threads_.size() < limit_)
        threads_.emplace_back([this](std::stop_token stop) { run(stop); });
    else
        ready_.notify_one();
}

void WorkerPool::run(std::stop_token stop)
{
    for (;;) {
        Work work;
        {
            std::unique_lock held(mutex_);
            ++idle_;
            bool has_work = ready_.wait(held, stop, [this] { return !queue_.empty(); });
            --idle_;
            if (!has_work)
                return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work(stop);
    }
}

}  // namespace kavra::platform::linux_shell
