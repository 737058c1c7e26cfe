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

// Runs `job` on the blocking pool; awaiting the result resumes on the awaiting coroutine's
// executor. The blocking call itself cannot be interrupted; what awaits it can still be
// cancelled by racing this against a stop signal.
//
// g++ 12 destroys a temporary with owning members twice when it is built inside a `co_await`
// expression (a lambda capturing a std::string or a shared_ptr is the usual victim). So a
// temporary job must be trivially destructible (capturing by reference or plain values);
// anything that owns memory is built as a named object first and passed as an lvalue, which
// is copied into the task.
template<typename F, typename R = std::invoke_result_t<std::decay_t<F>&>>
asio::awaitable<R> run_blocking(Runtime& runtime, F&& job)
{
    static_assert(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::decay_t<F>>,
                  "name a job that owns memory and pass it as an lvalue (see the comment above)");
    // Not a coroutine itself, so `job` is moved into the task by plain code.
    if constexpr (std::is_void_v<R>) {
        return asio::co_spawn(
            runtime.blocking_executor(),
            [fn = std::decay_t<F>(std::forward<F>(job))]() mutable -> asio::awaitable<void> {
                fn();
                co_return;
            },
            asio::use_awaitable);
    } else {
        return asio::co_spawn(
            runtime.blocking_executor(),
            [fn = std::decay_t<F>(std::forward<F>(job))]() mutable -> asio::awaitable<R> { co_return fn(); },
            asio::use_awaitable);
    }
}

}  // namespace kavra
