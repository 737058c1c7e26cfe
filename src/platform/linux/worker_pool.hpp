#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace kavra::platform::linux_shell {

// A fixed number of threads running posted work in posting order; work beyond them waits in
// the queue. Threads start as work arrives, up to the limit. The destructor drops work not yet
// started, asks running work to stop through its stop token and waits for it, so work that
// blocks must watch the token.
class WorkerPool {
public:
    using Work = std::function<void(std::stop_token)>;

    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Any thread.
    void post(Work work);

private:
    void run(std::stop_token stop);

    const std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<Work> queue_;
    std::size_t idle_ = 0;  // threads waiting for work
    std::vector<std::jthread> threads_;
};

}  // namespace kavra::platform::linux_shell
