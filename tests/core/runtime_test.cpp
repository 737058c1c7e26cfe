#include "core/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <variant>

#include "core/within_limit.hpp"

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

// A time limit gives the operation's value when it comes first, even a variant kept whole;
// past the limit it gives none and the operation sees its cancellation.
TEST(RuntimeTest, WithinLimitGivesTheValueOrNoneAndCancels)
{
    Runtime runtime(Runtime::Threads{2, 1});
    using Either = std::variant<int, std::string>;
    auto quick = asio::co_spawn(
        runtime.executor(),
        []() -> asio::awaitable<std::optional<Either>> {
            auto answer = []() -> asio::awaitable<Either> { co_return std::string("done"); };
            co_return co_await within_limit(answer(), std::chrono::hours(1));
        },
        asio::use_future);
    auto value = quick.get();
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(std::get<std::string>(*value), "done");

    auto aborted = std::make_shared<std::atomic<bool>>(false);
    auto slow = asio::co_spawn(
        runtime.executor(),
        [aborted]() -> asio::awaitable<std::optional<bool>> {
            auto waiting = [](std::shared_ptr<std::atomic<bool>> seen) -> asio::awaitable<bool> {
                bool cancelled = co_await wait_forever();
                seen->store(cancelled);
                co_return cancelled;
            };
            co_return co_await within_limit(waiting(aborted), std::chrono::milliseconds(5));
        },
        asio::use_future);
    EXPECT_FALSE(slow.get().has_value());
    EXPECT_TRUE(aborted->load()) << "the late operation is cancelled, not left running";
}

// Waits awaited `as_tuple` end with an error code when the limit cancels them; that answer to
// the cancel is no result, whatever kind of wait gave it: the limit still gives none.
TEST(RuntimeTest, WithinLimitGivesNoneForTupleWaitsItCancelled)
{
    using Outcome = std::tuple<boost::system::error_code>;
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    Runtime runtime(Runtime::Threads{2, 1});
    struct Row {
        const char* name;
        std::function<asio::awaitable<std::optional<Outcome>>()> limited;
    };
    const Row rows[] = {
        {"timer wait",
         []() -> asio::awaitable<std::optional<Outcome>> {
             asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
             co_return co_await within_limit(never.async_wait(asio::as_tuple(asio::use_awaitable)),
                                             std::chrono::milliseconds(5));
         }},
        {"channel receive",
         []() -> asio::awaitable<std::optional<Outcome>> {
             Channel silent(co_await asio::this_coro::executor, 1);
             co_return co_await within_limit(silent.async_receive(asio::as_tuple(asio::use_awaitable)),
                                             std::chrono::milliseconds(5));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto limited = asio::co_spawn(runtime.executor(), row.limited(), asio::use_future);
        ASSERT_EQ(limited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_FALSE(limited.get().has_value());
    }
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

// A gate the pool's job waits at until the test opens it, so the test knows which side of the
// job's start a cancellation lands on.
struct Gate {
    std::promise<void> entered;
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
};

enum class Variant { throwing, result };

// What the awaiting task saw; default-constructible, as a co_spawn result must be.
struct Waited {
    std::optional<std::string> value;
    bool aborted = false;  // run_blocking's operation_aborted
    ErrorCode code = ErrorCode::failed;
    std::string message;  // run_blocking_result's error, or what run_blocking threw
};

// Awaits `job` through the variant under test. The job may borrow from this frame: the frame
// holds `suffix`, which the job reads after it was let through its gate.
template<typename Job>
asio::awaitable<Waited> await_job(Runtime& runtime, Variant variant, Job job)
{
    Waited out;
    if (variant == Variant::result) {
        auto waiting = run_blocking_result(runtime, job);
        Result<std::string> result = co_await std::move(waiting);
        if (result) {
            out.value = std::move(*result);
        } else {
            out.code = result.error().code;
            out.message = result.error().message;
        }
        co_return out;
    }
    auto plain = [&job]() -> std::string {
        auto result = job();
        if (!result)
            throw std::runtime_error(result.error().message);
        return std::move(*result);
    };
    try {
        auto waiting = run_blocking(runtime, plain);
        out.value = co_await std::move(waiting);
    } catch (const boost::system::system_error& ex) {
        out.aborted = ex.code() == asio::error::operation_aborted;
        out.message = ex.what();
    } catch (const std::exception& ex) {
        out.message = ex.what();
    }
    co_return out;
}

// Returns once every handler posted to `strand` before the call has run.
void drain(const asio::strand<asio::any_io_executor>& strand)
{
    std::promise<void> reached;
    asio::post(strand, [&reached] { reached.set_value(); });
    reached.get_future().wait();
}

// A cancellation while the job still waits for a pool thread ends the wait at once and the job
// never runs; one that arrives while the job runs waits for it and gives its result. The job
// reads the awaiting frame after the cancellation, so the sanitizer sees any early resume.
TEST(RuntimeTest, CancellationBeforeOrWhileTheJobRuns)
{
    struct Case {
        const char* name;
        Variant variant;
        bool cancel_while_queued;
    };
    const Case cases[] = {
        {"run_blocking, cancelled while queued", Variant::throwing, true},
        {"run_blocking, cancelled while running", Variant::throwing, false},
        {"run_blocking_result, cancelled while queued", Variant::result, true},
        {"run_blocking_result, cancelled while running", Variant::result, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Runtime runtime(Runtime::Threads{.workers = 2, .blocking = 1});
        auto strand = asio::make_strand(runtime.executor());
        asio::cancellation_signal signal;
        Gate blocker;
        Gate gate;
        std::atomic<bool> ran{false};
        // Holds the only pool thread, so the job queues behind it.
        asio::post(runtime.blocking_executor(), [&blocker] {
            blocker.entered.set_value();
            blocker.opened.wait();
        });
        blocker.entered.get_future().wait();
        auto task = [&]() -> asio::awaitable<Waited> {
            std::string suffix = " сделано";
            auto job = [&ran, &gate, &suffix]() -> Result<std::string> {
                ran = true;
                gate.entered.set_value();
                gate.opened.wait();
                return "задача" + suffix;
            };
            co_return co_await await_job(runtime, row.variant, job);
        };
        auto done = asio::co_spawn(strand, task(), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
        // Signals are not thread-safe: emitted on the strand the awaiting task runs on, after
        // the task has suspended in its wait.
        auto emit = [&] {
            asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
            drain(strand);
        };
        if (row.cancel_while_queued) {
            drain(strand);
            emit();
            blocker.open.set_value();
            gate.open.set_value();
            Waited result = done.get();
            EXPECT_FALSE(result.value);
            if (row.variant == Variant::throwing) {
                EXPECT_TRUE(result.aborted) << result.message;
            } else {
                EXPECT_EQ(result.code, ErrorCode::cancelled);
                EXPECT_EQ(result.message, "фоновая задача отменена");
            }
            runtime.join();
            EXPECT_FALSE(ran);
        } else {
            blocker.open.set_value();
            gate.entered.get_future().wait();
            emit();
            gate.open.set_value();
            Waited result = done.get();
            EXPECT_EQ(result.value, "задача сделано") << result.message;
        }
    }
}

// What a job's own end gives the awaiter: its value, its error, or its exception, which
// run_blocking rethrows and run_blocking_result words as an error.
TEST(RuntimeTest, AJobsOwnEndReachesTheAwaiter)
{
    struct Case {
        const char* name;
        Variant variant;
        int behaviour;  // 0 returns a value, 1 returns an error, 2 throws, 3 throws a non-exception
        std::optional<std::string> value;
        std::string message;
    };
    const Case cases[] = {
        {"run_blocking: value", Variant::throwing, 0, "готово", ""},
        {"run_blocking: exception rethrown", Variant::throwing, 2, std::nullopt, "сломалось"},
        {"run_blocking_result: value", Variant::result, 0, "готово", ""},
        {"run_blocking_result: the job's error", Variant::result, 1, std::nullopt, "нет такого чата"},
        {"run_blocking_result: exception", Variant::result, 2, std::nullopt,
         "фоновая задача не завершилась: сломалось"},
        {"run_blocking_result: not an exception", Variant::result, 3, std::nullopt,
         "фоновая задача не завершилась: неизвестная ошибка"},
    };
    Runtime runtime(Runtime::Threads{.workers = 2, .blocking = 2});
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        int behaviour = row.behaviour;
        auto job = [behaviour]() -> Result<std::string> {
            if (behaviour == 1)
                return Error(ErrorCode::not_found, "нет такого чата");
            if (behaviour == 2)
                throw std::logic_error("сломалось");
            if (behaviour == 3)
                throw 42;
            return std::string("готово");
        };
        auto task = await_job(runtime, row.variant, job);
        Waited result = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
        EXPECT_EQ(result.value, row.value);
        EXPECT_EQ(result.message, row.message);
        EXPECT_FALSE(result.aborted);
    }
}

// A pool that is stopped never runs the job; the wait still ends once the runtime lets go of
// the job, on the awaiter's own executor.
TEST(RuntimeTest, AJobTheStoppedPoolDropsEndsTheWait)
{
    for (Variant variant : {Variant::throwing, Variant::result}) {
        SCOPED_TRACE(variant == Variant::throwing ? "run_blocking" : "run_blocking_result");
        asio::io_context awaiter;
        auto runtime = std::make_unique<Runtime>(Runtime::Threads{.workers = 1, .blocking = 1});
        runtime->stop();
        bool ran = false;
        auto job = [&ran]() -> Result<std::string> {
            ran = true;
            return std::string("не должно");
        };
        auto task = await_job(*runtime, variant, job);
        auto done = asio::co_spawn(awaiter, std::move(task), asio::use_future);
        awaiter.poll();
        runtime.reset();
        awaiter.run();
        Waited result = done.get();
        EXPECT_FALSE(ran);
        EXPECT_FALSE(result.value);
        if (variant == Variant::throwing) {
            EXPECT_EQ(result.message, "пул фоновых задач остановлен");
        } else {
            EXPECT_EQ(result.code, ErrorCode::cancelled);
            EXPECT_EQ(result.message, "фоновая задача не завершилась: пул фоновых задач остановлен");
        }
    }
}

// Cancellations racing the job's end, from a slot bound at co_spawn and from a race against a
// stop timer with `||`: every wait ends exactly once, and nothing touches freed memory (the
// sanitizers watch the signal, the awaiting frame and the pool's task).
TEST(RuntimeTest, CancellationsRacingTheEndOfTheJob)
{
    Runtime runtime(Runtime::Threads{.workers = 3, .blocking = 3});
    auto strand = asio::make_strand(runtime.executor());
    for (Variant variant : {Variant::throwing, Variant::result}) {
        for (int i = 0; i < 200; ++i) {
            auto signal = std::make_unique<asio::cancellation_signal>();
            auto job = [i]() -> Result<std::string> { return std::to_string(i); };
            auto task = await_job(runtime, variant, job);
            auto done = asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(signal->slot(), asio::use_future));
            asio::post(strand, [&signal] { signal->emit(asio::cancellation_type::terminal); });
            Waited result = done.get();
            if (result.value)
                EXPECT_EQ(*result.value, std::to_string(i));
            else if (variant == Variant::throwing)
                EXPECT_TRUE(result.aborted) << result.message;
            else
                EXPECT_EQ(result.code, ErrorCode::cancelled);
            // The signal goes with the request that owned it, as soon as the wait ended.
            asio::post(strand, [&signal] { signal.reset(); });
            drain(strand);
        }
        for (int i = 0; i < 200; ++i) {
            auto race = [&runtime, variant, i]() -> asio::awaitable<bool> {
                auto job = [i]() -> Result<std::string> { return std::to_string(i); };
                auto working = await_job(runtime, variant, job);
                asio::steady_timer stop(co_await asio::this_coro::executor, std::chrono::milliseconds(0));
                auto stopping = stop.async_wait(asio::use_awaitable);
                auto both = std::move(working) || std::move(stopping);
                auto first = co_await std::move(both);
                co_return first.index() == 0;
            };
            auto task = race();
            auto finished = asio::co_spawn(strand, std::move(task), asio::use_future);
            (void)finished.get();
        }
    }
    runtime.join();
}

}  // namespace
}  // namespace kavra
