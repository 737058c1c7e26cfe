#include "core/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <thread>

namespace kavra {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// A wait that would outlast any test: only cancellation can end it.
asio::awaitable<bool> wait_forever()
{
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ec == asio::error::operation_aborted;
}

// Which of the runtime's two pools the calling thread belongs to.
struct PoolsOfThisThread {
    bool workers = false;
    bool blocking = false;
    bool operator==(const PoolsOfThisThread&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const PoolsOfThisThread& pools)
    {
        return out << "{workers " << pools.workers << ", blocking " << pools.blocking << "}";
    }
};

PoolsOfThisThread pools_of_this_thread(Runtime& runtime)
{
    return PoolsOfThisThread{
        .workers = runtime.executor().target<asio::thread_pool::executor_type>()->running_in_this_thread(),
        .blocking = runtime.blocking_executor().target<asio::thread_pool::executor_type>()->running_in_this_thread(),
    };
}

TEST(RuntimeTest, BlockingWorkRunsOffTheWorkerPoolAndResumesThere)
{
    constexpr PoolsOfThisThread on_workers{.workers = true, .blocking = false};
    constexpr PoolsOfThisThread on_blocking{.workers = false, .blocking = true};
    Runtime runtime(Runtime::Threads{2, 2});
    struct Seen {
        PoolsOfThisThread before, in_job, after_job, after_void_job;
        int value = 0;
    };
    auto result = asio::co_spawn(
        runtime.executor(),
        [&]() -> asio::awaitable<Seen> {
            Seen seen;
            seen.before = pools_of_this_thread(runtime);
            seen.value = co_await run_blocking(runtime, [&] {
                seen.in_job = pools_of_this_thread(runtime);
                return 42;
            });
            seen.after_job = pools_of_this_thread(runtime);
            co_await run_blocking(runtime, [] {});
            seen.after_void_job = pools_of_this_thread(runtime);
            co_return seen;
        },
        asio::use_future);
    Seen seen = result.get();
    EXPECT_EQ(seen.before, on_workers);
    EXPECT_EQ(seen.in_job, on_blocking);
    EXPECT_EQ(seen.value, 42);
    EXPECT_EQ(seen.after_job, on_workers);
    EXPECT_EQ(seen.after_void_job, on_workers);
}

TEST(RuntimeTest, BlockingJobsThatOwnMemoryAreNamedAndCopied)
{
    Runtime runtime(Runtime::Threads{2, 2});
    auto result = asio::co_spawn(
        runtime.executor(),
        [&]() -> asio::awaitable<std::size_t> {
            std::size_t total = 0;
            for (int i = 0; i < 50; ++i) {
                auto job = [text = std::string(100, 'x'), shared = std::make_shared<int>(3)] {
                    return text.size() + static_cast<std::size_t>(*shared);
                };
                total += co_await run_blocking(runtime, job);
                total += co_await run_blocking(runtime, job);
            }
            co_return total;
        },
        asio::use_future);
    EXPECT_EQ(result.get(), 10300u);
}

TEST(RuntimeTest, ACancellationSignalEndsAPendingWait)
{
    Runtime runtime(Runtime::Threads{2, 1});
    asio::cancellation_signal stop;
    std::promise<bool> ended;
    // On one strand the emit runs only after the task has suspended in its wait.
    auto strand = asio::make_strand(runtime.executor());
    asio::co_spawn(strand, wait_forever(),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr, bool aborted) {
                       ended.set_value(aborted);
                   }));
    asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
    EXPECT_TRUE(ended.get_future().get());
}

TEST(RuntimeTest, RacingAWaitAgainstAStopSignalEndsIt)
{
    Runtime runtime(Runtime::Threads{2, 1});
    auto raced = asio::co_spawn(
        runtime.executor(),
        []() -> asio::awaitable<std::size_t> {
            asio::steady_timer stop_soon(co_await asio::this_coro::executor, 1ms);
            auto winner = co_await (wait_forever() || stop_soon.async_wait(asio::use_awaitable));
            co_return winner.index();
        },
        asio::use_future);
    EXPECT_EQ(raced.get(), 1u);
}

}  // namespace
}  // namespace kavra
