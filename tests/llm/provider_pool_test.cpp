#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/runtime.hpp"
#include "llm/provider_pool.hpp"

namespace kavra::llm {
namespace {

using namespace asio::experimental::awaitable_operators;

// A gate the pool's work waits at until the test opens it, so the test knows which side of the
// work a cancellation lands on.
struct Gate {
    std::promise<void> entered;
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
};

// What the awaiting task saw; default-constructible, as a co_spawn result must be.
struct PoolOutcome {
    std::optional<std::string> value;
    ErrorCode code = ErrorCode::failed;
    std::string message;
};

asio::awaitable<PoolOutcome> await_on_pool(Runtime& runtime, std::function<Result<std::string>()> work)
{
    auto waiting = run_on_pool<std::string>(runtime, std::move(work));
    Result<std::string> result = co_await std::move(waiting);
    if (result)
        co_return PoolOutcome{.value = std::move(*result)};
    co_return PoolOutcome{.code = result.error().code, .message = result.error().message};
}

// Starts `await_on_pool` on `strand` with a cancellation slot bound at co_spawn.
std::future<PoolOutcome> start_cancellable(Runtime& runtime, const asio::strand<asio::any_io_executor>& strand,
                                                   asio::cancellation_signal& signal,
                                                   std::function<Result<std::string>()> work)
{
    auto task = await_on_pool(runtime, std::move(work));
    return asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
}

void emit_on(const asio::strand<asio::any_io_executor>& strand, asio::cancellation_signal& signal)
{
    // Signals are not thread-safe: emitted on the strand the awaiting task runs on.
    asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
}

// Returns once every handler posted to `strand` before the call has run.
void drain(const asio::strand<asio::any_io_executor>& strand)
{
    std::promise<void> reached;
    asio::post(strand, [&reached] { reached.set_value(); });
    reached.get_future().wait();
}

// A cancellation while the work still waits for a pool thread ends the wait at once, and the
// work never runs; one that arrives while the work runs waits for it and gives its result.
TEST(ProviderPoolTest, CancellationBeforeOrDuringTheWork)
{
    struct Case {
        const char* name;
        bool cancel_while_queued;
    };
    const Case cases[] = {
        {"cancelled while queued", true},
        {"cancelled while running", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Runtime runtime(Runtime::Threads{.workers = 2, .blocking = 1});
        auto strand = asio::make_strand(runtime.executor());
        asio::cancellation_signal signal;
        Gate blocker;
        Gate gate;
        std::atomic<bool> ran{false};
        // Holds the only pool thread, so the work queues behind it.
        asio::post(runtime.blocking_executor(), [&blocker] {
            blocker.entered.set_value();
            blocker.opened.wait();
        });
        blocker.entered.get_future().wait();
        auto done = start_cancellable(runtime, strand, signal, [&ran, &gate]() -> Result<std::string> {
            ran = true;
            gate.entered.set_value();
            gate.opened.wait();
            return std::string("сделано");
        });
        if (row.cancel_while_queued) {
            emit_on(strand, signal);
            drain(strand);
            blocker.open.set_value();
            gate.open.set_value();
            PoolOutcome result = done.get();
            EXPECT_FALSE(result.value);
            EXPECT_EQ(result.code, ErrorCode::cancelled);
            EXPECT_EQ(result.message, "фоновая задача отменена");
            runtime.join();
            EXPECT_FALSE(ran);
        } else {
            blocker.open.set_value();
            gate.entered.get_future().wait();
            emit_on(strand, signal);
            drain(strand);
            gate.open.set_value();
            PoolOutcome result = done.get();
            EXPECT_EQ(result.value, "сделано");
        }
    }
}

// Cancellations racing the work's end, from a slot bound at co_spawn and from a race against a
// stop timer with `||`: every wait ends exactly once, and nothing touches freed memory (the
// sanitizers watch the signal, the awaiting frame and the pool's job).
TEST(ProviderPoolTest, CancellationsRacingTheEndOfTheWork)
{
    Runtime runtime(Runtime::Threads{.workers = 3, .blocking = 3});
    auto strand = asio::make_strand(runtime.executor());
    for (int i = 0; i < 300; ++i) {
        auto signal = std::make_unique<asio::cancellation_signal>();
        auto done = start_cancellable(runtime, strand, *signal, [i]() -> Result<std::string> { return std::to_string(i); });
        emit_on(strand, *signal);
        PoolOutcome result = done.get();
        if (result.value)
            EXPECT_EQ(*result.value, std::to_string(i));
        else
            EXPECT_EQ(result.code, ErrorCode::cancelled);
        // The signal goes with the request that owned it, as soon as the wait ended.
        asio::post(strand, [&signal] { signal.reset(); });
        drain(strand);
    }
    for (int i = 0; i < 300; ++i) {
        auto race = [&runtime, i]() -> asio::awaitable<bool> {
            auto working = await_on_pool(runtime, [i]() -> Result<std::string> { return std::to_string(i); });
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
    runtime.join();
}

}  // namespace
}  // namespace kavra::llm
