#include "platform/linux/worker_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace kavra::platform::linux_shell {
namespace {

// Work that holds its thread until the test opens the gate, counting how many hold at once.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int running = 0;
    int most_running = 0;
    int finished = 0;
    std::vector<int> order;

    WorkerPool::Work held(int id)
    {
        return [this, id](std::stop_token) {
            std::unique_lock lock(mutex);
            order.push_back(id);
            most_running = std::max(most_running, ++running);
            changed.notify_all();
            changed.wait(lock, [this] { return open; });
            --running;
            ++finished;
            changed.notify_all();
        };
    }
};

TEST(WorkerPoolTest, RunsEveryJobOnNoMoreThreadsThanItHas)
{
    Gate gate;
    WorkerPool pool(2);
    for (int id = 0; id < 6; ++id)
        pool.post(gate.held(id));
    std::unique_lock lock(gate.mutex);
    gate.changed.wait(lock, [&] { return gate.running == 2; });
    // Both threads hold their work: the other four wait in the queue, in posting order.
    EXPECT_EQ(gate.order.size(), 2u);
    gate.open = true;
    gate.changed.notify_all();
    gate.changed.wait(lock, [&] { return gate.finished == 6; });
    EXPECT_EQ(gate.most_running, 2);
    // The two threads take queued work in posting order, but which of them records its job
    // first is up to the scheduler; the order itself is checked on one thread below.
    std::vector<int> queued(gate.order.begin() + 2, gate.order.end());
    std::sort(queued.begin(), queued.end());
    EXPECT_EQ(queued, (std::vector<int>{2, 3, 4, 5}));
}

TEST(WorkerPoolTest, QueuedWorkRunsInPostingOrder)
{
    Gate gate;
    WorkerPool pool(1);
    for (int id = 0; id < 4; ++id)
        pool.post(gate.held(id));
    std::unique_lock lock(gate.mutex);
    gate.changed.wait(lock, [&] { return gate.running == 1; });
    gate.open = true;
    gate.changed.notify_all();
    gate.changed.wait(lock, [&] { return gate.finished == 4; });
    EXPECT_EQ(gate.order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(WorkerPoolTest, DestructionStopsRunningWorkAndDropsQueuedWork)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool stopped = false;
    bool queued_ran = false;
    {
        WorkerPool pool(1);
        pool.post([&](std::stop_token stop) {
            std::unique_lock lock(mutex);
            started = true;
            changed.notify_all();
            // Held until the pool asks it to stop.
            std::condition_variable_any waiting;
            waiting.wait(lock, stop, [] { return false; });
            stopped = stop.stop_requested();
        });
        pool.post([&](std::stop_token) { queued_ran = true; });
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return started; });
    }
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(queued_ran);
}

}  // namespace
}  // namespace kavra::platform::linux_shell
