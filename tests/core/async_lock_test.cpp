/*
 * Exercises an asynchronous lock from Asio coroutines: hand-over order, cancellation, destruction
 * of a waiting frame, and exclusion across threads. The single-threaded tests drive an io_context
 * by hand, so that a waiter is known to be queued before the next step, and compare a log of "in"
 * and "out" entries with the order expected. The last test uses a thread pool and atomic counters
 * instead. Every test also checks that the lock ends up free.
 */
#include "core/async_lock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <exception>
#include <string>
#include <vector>

namespace kavra {
namespace {

namespace asio = boost::asio;

// The lock and the log are held by reference and must outlive the coroutine frame; the name is a
// copy owned by the frame. Ownership ends when `held` is destroyed, after "out" is logged.
asio::awaitable<void> hold_for(AsyncLock& lock, std::vector<std::string>& order, std::string name, int yields)
{
    AsyncLock::Held held = co_await lock.acquire();
    order.push_back("in " + name);
    // Each post sends the coroutine back through the executor's queue while it holds the lock, so
    // the others get their chance to run and to break the order.
    for (int i = 0; i < yields; ++i)
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    order.push_back("out " + name);
}

TEST(AsyncLock, HandsOverInArrivalOrder)
{
    asio::io_context io;
    AsyncLock lock;
    std::vector<std::string> order;
    for (const char* name : {"a", "b", "c"})
        asio::co_spawn(io, hold_for(lock, order, name, 3), asio::detached);
    io.run();
    EXPECT_EQ(order, (std::vector<std::string>{"in a", "out a", "in b", "out b", "in c", "out c"}));
    EXPECT_FALSE(lock.held());
}

TEST(AsyncLock, CancelledWaiterNeverHoldsIt)
{
    asio::io_context io;
    AsyncLock lock;
    std::vector<std::string> order;
    // "a" holds the lock until the gate opens.
    asio::steady_timer gate(io, asio::steady_timer::time_point::max());
    // The closure is named because the coroutine reaches its captures through it: it has to live
    // until the last run.
    auto holder = [&]() -> asio::awaitable<void> {
        AsyncLock::Held held = co_await lock.acquire();
        order.push_back("in a");
        // Cancelling the timer completes the wait with an error; redirected here, it does not
        // throw past the "out a" entry.
        boost::system::error_code opened;
        co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, opened));
        order.push_back("out a");
    };
    asio::co_spawn(io, holder(), asio::detached);
    // Runs only what is ready, up to the wait on the gate. That pending wait keeps the context
    // from stopping, so later polls need no restart.
    io.poll();

    asio::cancellation_signal stop;
    std::exception_ptr failure;
    bool ended = false;
    asio::co_spawn(io, hold_for(lock, order, "b", 0),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) {
                       failure = e;
                       ended = true;
                   }));
    // Queued behind "b", so the hand-over must pass over the cancelled waiter to reach it.
    asio::co_spawn(io, hold_for(lock, order, "c", 0), asio::detached);
    io.poll();
    EXPECT_FALSE(ended);
    stop.emit(asio::cancellation_type::terminal);
    // "b" has to end here, while "a" still holds the lock.
    io.poll();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(lock.held());

    gate.cancel();
    io.run();
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), boost::system::system_error);
    EXPECT_EQ(order, (std::vector<std::string>{"in a", "out a", "in c", "out c"}));
    EXPECT_FALSE(lock.held());
}

// A program that shuts down destroys the coroutines still waiting for the lock without resuming
// them; the lock must not be handed to one of them and stay held for ever.
TEST(AsyncLock, WaiterDestroyedAtShutdownNeverHoldsIt)
{
    AsyncLock lock;
    asio::io_context holding;
    // Lives outside the coroutine, so the lock stays held after that coroutine and its context
    // have finished.
    AsyncLock::Held held;
    asio::co_spawn(holding, [&]() -> asio::awaitable<void> { held = co_await lock.acquire(); }, asio::detached);
    holding.run();
    ASSERT_TRUE(held);

    struct Row {
        const char* name;
        bool release_before_shutdown;  // the hand-over reaches the waiter before its frame goes
    };
    for (const Row& row : {Row{"released after shutdown", false}, Row{"released before shutdown", true}}) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> order;
        {
            // Leaving this scope destroys the context together with the suspended frame of "b".
            asio::io_context waiting;
            asio::co_spawn(waiting, hold_for(lock, order, "b", 0), asio::detached);
            waiting.poll();
            ASSERT_TRUE(order.empty());
            if (row.release_before_shutdown)
                held.release();
        }
        if (!row.release_before_shutdown)
            held.release();
        EXPECT_TRUE(order.empty());
        EXPECT_FALSE(lock.held());

        // Proves the lock can still be taken, and leaves it held as the next row expects.
        asio::io_context after;
        asio::co_spawn(after, [&]() -> asio::awaitable<void> { held = co_await lock.acquire(); }, asio::detached);
        after.run();
        EXPECT_TRUE(held);
    }
    held.release();
    EXPECT_FALSE(lock.held());
}

TEST(AsyncLock, KeepsWorkOnManyThreadsApart)
{
    asio::thread_pool pool(4);
    AsyncLock lock;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    auto worker = [&]() -> asio::awaitable<void> {
        // Many hand-overs, so one that comes before its waiter begins to wait is likely.
        for (int round = 0; round < 500; ++round) {
            AsyncLock::Held held = co_await lock.acquire();
            const int now = ++inside;
            int seen = most.load();
            // A failed exchange reloads `seen`, so the maximum never goes down: with two holders
            // at once, `now` is 2 and replaces a 1.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            // Counted down before `held` is released at the end of the round; otherwise the next
            // holder could be counted together with this one.
            --inside;
        }
        ++done;
    };
    for (int i = 0; i < 8; ++i)
        asio::co_spawn(pool, worker(), asio::detached);
    pool.join();
    EXPECT_EQ(done.load(), 8);
    EXPECT_EQ(most.load(), 1);
    EXPECT_FALSE(lock.held());
}

}  // namespace
}  // namespace kavra
