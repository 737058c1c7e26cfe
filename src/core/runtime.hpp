#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace kavra {

namespace asio = boost::asio;

// The asynchronous runtime: a multi-threaded pool for tasks (agent runs, model calls,
// transports, pollers) and a separate pool for blocking work (files, processes, documents),
// so a long blocking call never starves the tasks. One per process; tests make their own.
class Runtime {
public:
    struct Threads {
        unsigned workers = 0;   // 0: one per core, at least 2
        unsigned blocking = 0;  // 0: 8
    };

    explicit Runtime(Threads threads);
    Runtime();
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor();
    asio::any_io_executor blocking_executor();

    // Lets running tasks finish, refuses nothing new, and waits for both pools to drain.
    void join();
    // Abandons queued work and waits for the threads to end.
    void stop();

private:
    std::unique_ptr<asio::thread_pool> workers_;
    std::unique_ptr<asio::thread_pool> blocking_;
};

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor.
// The blocking call itself cannot be interrupted; what awaits it can still be cancelled by
// racing this against a stop signal.
template<typename F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(Runtime& runtime, F fn)
{
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
        co_await asio::co_spawn(
            runtime.blocking_executor(),
            [fn = std::move(fn)]() mutable -> asio::awaitable<void> {
                fn();
                co_return;
            },
            asio::use_awaitable);
    } else {
        co_return co_await asio::co_spawn(
            runtime.blocking_executor(),
            [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); },
            asio::use_awaitable);
    }
}

}  // namespace kavra
