/*
 * Queues work from other threads and runs it in posting order on the thread that pumps, waiting
 * only while nothing is queued or notified.
 */
#include "host/main_queue.hpp"

namespace kavra::host {

void MainQueue::post(std::function<void()> work)
{
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    ready_.notify_all();
}

void MainQueue::notify()
{
    {
        std::lock_guard lock(mutex_);
        notified_ = true;
    }
    ready_.notify_all();
}

bool MainQueue::pump(std::chrono::milliseconds wait)
{
    std::deque<std::function<void()>> batch;
    {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, wait, [&] { return !queue_.empty() || notified_; });
        notified_ = false;
        // Taking the whole batch lets items run unlocked, so they may post more for the next pump.
        batch.swap(queue_);
    }
    for (auto& work : batch)
        work();
    return !batch.empty();
}

}  // namespace kavra::host
