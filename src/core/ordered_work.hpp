#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// Work spread over threads whose outcomes are taken in the order it was handed in: a search
// that walks a tree can read and match files in parallel while its results, counts and stop
// point stay those of a search done one file after another.
namespace kavra {

// The CPUs this process may run on (its affinity mask, so `taskset` and container limits count),
// at least one.
inline unsigned usable_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

struct OrderedWorkLimits {
    // Threads doing the work; fewer when the process may use fewer CPUs.
    unsigned max_workers = 8;
    // How many items may wait between the one handed in last and the first whose outcome is not
    // taken yet: it bounds the memory of a huge walk that runs ahead of slow work.
    std::size_t max_backlog = 8192;
};

// Runs `work` on each item handed to `add` on worker threads, and hands each outcome to `take`
// on the thread that calls `add` and `finish`, in the order of the items. Once `take` returns
// false, nothing more is taken: items not yet worked on get a default `Outcome` instead of
// `work`, and `add` returns false. An exception thrown by `work` never leaves its worker thread
// (there it would end the process): when its item's turn comes nothing more is taken, `add`
// returns false, and `finish` rethrows it on the caller's thread, as if the work had been done
// there. One thread calls `add` and `finish`; `work` must be safe to
// run on several threads at once. The workers start with the first item, so handing in nothing
// costs no thread. The destructor stops the workers and waits for the item each one holds.
template<typename Item, typename Outcome>
class OrderedWork {
public:
    using Work = std::function<Outcome(const Item&)>;
    using Take = std::function<bool(Outcome&&)>;

    OrderedWork(Work work, Take take, OrderedWorkLimits limits = {})
        : work_(std::move(work))
        , take_(std::move(take))
        , limits_(limits)
    {
    }

    ~OrderedWork()
    {
        {
            std::lock_guard held(mutex_);
            closing_ = true;
        }
        work_ready_.notify_all();
        for (auto& worker : workers_)
            worker.join();
    }

    OrderedWork(const OrderedWork&) = delete;
    OrderedWork& operator=(const OrderedWork&) = delete;

    // Hands in one item and takes the outcomes finished at the front; waits only while the
    // backlog is full. False once `take` has asked to stop.
    bool add(Item item)
    {
        if (stopped_)
            return false;
        if (workers_.empty())
            start_workers();
        // One lock per item in the common case: the workers take the same lock for every item.
        std::unique_lock held(mutex_);
        slots_.push_back(Slot{std::move(item), Outcome{}, false, nullptr});
        if (idle_workers_ > 0 && taken_ + slots_.size() - next_claim_ >= wake_batch)
            work_ready_.notify_one();
        take_finished(held, false);
        return !stopped_;
    }

    // Waits for the items handed in so far and takes their outcomes (up to the stop). Rethrows
    // the exception of the first item whose work threw.
    void finish()
    {
        std::unique_lock held(mutex_);
        take_finished(held, true);
        if (failure_)
            std::rethrow_exception(std::exchange(failure_, nullptr));
    }

    bool stopped() const { return stopped_; }

private:
    struct Slot {
        Item item;
        Outcome outcome;
        bool done = false;
        std::exception_ptr thrown;
    };

    Work work_;
    Take take_;
    OrderedWorkLimits limits_;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable finished_;
    // Slots from the first one not taken yet; `taken_` counts those removed from the front.
    // A slot's place never moves while slots are added at the end or removed at the front, so a
    // worker holds on to its slot without the lock.
    std::deque<Slot> slots_;
    std::size_t taken_ = 0;
    std::size_t next_claim_ = 0;  // counted from the first item ever handed in
    unsigned idle_workers_ = 0;
    bool closing_ = false;
    std::atomic<bool> stopped_{false};
    std::exception_ptr failure_;  // taken in item order; rethrown by `finish`
    std::vector<std::thread> workers_;

    void start_workers()
    {
        const unsigned count = std::max(1u, std::min(usable_cpus(), limits_.max_workers));
        for (unsigned i = 0; i < count; ++i)
            workers_.emplace_back([this] { work_loop(); });
    }

    // Waking a sleeping thread costs more than searching a small file, and a walk hands in files
    // faster than one at a time: idle workers are woken once a batch of items waits (one per
    // batch, while a busy worker goes on claiming), and all of them before the caller waits.
    static constexpr std::size_t wake_batch = 32;

    void work_loop()
    {
        std::unique_lock held(mutex_);
        for (;;) {
            ++idle_workers_;
            work_ready_.wait(held, [this] { return closing_ || next_claim_ < taken_ + slots_.size(); });
            --idle_workers_;
            if (closing_)
                return;
            Slot& slot = slots_[next_claim_++ - taken_];
            held.unlock();
            // Past the stop nothing is taken any more; the slot only has to be marked.
            if (!stopped_.load(std::memory_order_relaxed)) {
                try {
                    slot.outcome = work_(slot.item);
                } catch (...) {
                    slot.thrown = std::current_exception();
                }
            }
            held.lock();
            slot.done = true;
            finished_.notify_all();
        }
    }

    // Takes the finished outcomes at the front; with `wait`, waits for every one, otherwise only
    // while the backlog is full. `held` holds the lock.
    void take_finished(std::unique_lock<std::mutex>& held, bool wait)
    {
        while (!stopped_ && !slots_.empty()) {
            if (!slots_.front().done) {
                if (!wait && slots_.size() <= limits_.max_backlog)
                    return;
                if (idle_workers_ > 0)
                    work_ready_.notify_all();
                finished_.wait(held, [this] { return slots_.front().done; });
            }
            Outcome outcome = std::move(slots_.front().outcome);
            std::exception_ptr thrown = std::move(slots_.front().thrown);
            slots_.pop_front();
            ++taken_;
            if (thrown) {
                failure_ = std::move(thrown);
                stopped_ = true;
                return;
            }
            held.unlock();
            if (!take_(std::move(outcome)))
                stopped_ = true;
            held.lock();
        }
    }
};

}  // namespace kavra
