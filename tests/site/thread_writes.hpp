#pragma once

#include <boost/asio/post.hpp>

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime.hpp"

namespace kavra::test {

// The runtime's worker threads: one job per worker, each held until all of them run, so
// every worker reports its thread id once.
inline std::vector<pid_t> worker_thread_ids(Runtime& runtime, unsigned workers)
{
    // Shared with the jobs: the last job may still touch it after the caller was let go.
    struct Gathering {
        explicit Gathering(unsigned workers) : all_running(workers) {}
        std::latch all_running;
        std::mutex mutex;
        std::vector<pid_t> ids;
    };
    auto gathering = std::make_shared<Gathering>(workers);
    for (unsigned i = 0; i < workers; ++i) {
        boost::asio::post(runtime.executor(), [gathering] {
            {
                std::lock_guard held(gathering->mutex);
                gathering->ids.push_back(static_cast<pid_t>(::syscall(SYS_gettid)));
            }
            gathering->all_running.arrive_and_wait();
        });
    }
    gathering->all_running.wait();
    std::lock_guard held(gathering->mutex);
    return gathering->ids;
}

// The bytes a thread of this process has handed to write(2) and its kin ("wchar" of
// /proc/self/task/<tid>/io).
inline std::uint64_t bytes_written_by(pid_t thread)
{
    std::ifstream io("/proc/self/task/" + std::to_string(thread) + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "wchar:")
            return value;
    }
    return 0;
}

inline std::uint64_t bytes_written_by(const std::vector<pid_t>& threads)
{
    std::uint64_t total = 0;
    for (pid_t thread : threads)
        total += bytes_written_by(thread);
    return total;
}

}  // namespace kavra::test
