#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace kavra::llm {

// Stops one streaming task of `llm_chat`. The task races its work against `wait`; `abort`
// completes that wait, and the race then cancels the work at its current wait through
// per-operation cancellation. `aborted` is visible at once, so the task's sink sends nothing
// after `abort` returns. Thread-safe.
class RunAbort {
public:
    explicit RunAbort(boost::asio::any_io_executor executor);

    void abort();
    bool aborted() const { return aborted_.load(); }
    // Completes once `abort` was called.
    boost::asio::awaitable<void> wait();

private:
    using Stop = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    std::shared_ptr<Stop> stop_;
    std::atomic<bool> aborted_{false};
};

// The registry of running plain model requests (`llm_chat`), empty at start: request id →
// {generation, abort handle}, and the generation counter. The lock is held for one map
// operation at a time and never across a wait. Thread-safe.
class LlmRuns {
public:
    LlmRuns() = default;

    // The next generation (fetch, then add one).
    std::uint64_t next_generation() { return generation_.fetch_add(1); }

    // Registers a request, aborting the running one of the same id.
    void start(const std::string& id, std::uint64_t generation, std::shared_ptr<RunAbort> abort);
    // Removes the entry of `id` only when it is still this generation's.
    void finish(const std::string& id, std::uint64_t generation);
    // Removes and aborts the entry of `id`; false when there was none.
    bool cancel(const std::string& id);

    std::size_t size() const;

    // Replaces how the user is signed out of the service account after it refused the
    // session during a call; unset, the sign-out of `ModelSources` runs. For tests.
    using SignOut = std::function<void()>;
    void set_sign_out(SignOut sign_out);
    SignOut sign_out_override() const;

    // Replaces the memory section of the messages' system text, asked with the `memory`
    // setting as the notes switch; unset, `ModelSources` answers. For tests.
    using MemoryContext = std::function<std::optional<std::string>(bool include_notes)>;
    void set_memory_context(MemoryContext memory_context);
    MemoryContext memory_context_override() const;

private:
    struct Entry {
        std::uint64_t generation = 0;
        std::shared_ptr<RunAbort> abort;
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::atomic<std::uint64_t> generation_{0};
    SignOut sign_out_;
    MemoryContext memory_context_;
};

}  // namespace kavra::llm
