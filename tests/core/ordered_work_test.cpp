#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstddef>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ordered_work.hpp"
#include "core/runtime.hpp"

namespace kavra {
namespace {

// The outcomes a caller took, and what `finish` threw, for items 0..count-1 where the work of
// item `throwing_at` throws `thrown`.
struct WorkRun {
    std::vector<int> taken;
    std::string thrown;
    // Items handed to `add`, the one after which it returned false included: that item was
    // handed in too, and its own failure may already be what stops the work.
    std::size_t handed_in = 0;
};

WorkRun run_with_a_throwing_item(std::size_t count, std::size_t throwing_at, const std::function<void()>& thrown,
                             OrderedWorkLimits limits)
{
    WorkRun run;
    OrderedWork<std::size_t, int> work(
        [&](const std::size_t& item) {
            if (item == throwing_at)
                thrown();
            return static_cast<int>(item);
        },
        [&](int&& outcome) {
            run.taken.push_back(outcome);
            return true;
        },
        limits);
    for (std::size_t item = 0; item < count; ++item) {
        ++run.handed_in;
        if (!work.add(item))
            break;
    }
    try {
        work.finish();
    } catch (const std::exception& ex) {
        run.thrown = ex.what();
    }
    return run;
}

TEST(OrderedWork, AnExceptionOfTheWorkReachesTheCallerInItsTurn)
{
    struct Case {
        const char* name;
        std::size_t count;
        std::size_t throwing_at;
        std::function<void()> thrown;
        std::string expected;
        OrderedWorkLimits limits;
    };
    const Case cases[] = {
        {"one worker, the first item", 10, 0, [] { throw std::runtime_error("broken file"); }, "broken file",
         {.max_workers = 1}},
        {"many workers, an item in the middle", 2000, 700, [] { throw std::runtime_error("broken file"); },
         "broken file", {.max_workers = 4}},
        {"a full backlog while it throws", 2000, 5, [] { throw std::length_error("too long"); }, "too long",
         {.max_workers = 4, .max_backlog = 2}},
        {"the last item, out of memory", 50, 49, [] { throw std::bad_alloc(); }, std::bad_alloc().what(),
         {.max_workers = 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkRun run = run_with_a_throwing_item(c.count, c.throwing_at, c.thrown, c.limits);
        EXPECT_EQ(run.thrown, c.expected);
        // Everything before the failing item was taken, in order, and nothing after it.
        std::vector<int> before;
        for (std::size_t i = 0; i < c.throwing_at; ++i)
            before.push_back(static_cast<int>(i));
        EXPECT_EQ(run.taken, before);
        EXPECT_GT(run.handed_in, c.throwing_at);
    }
}

TEST(OrderedWork, AFailedItemFailsTheBlockingJobNotTheProcess)
{
    Runtime runtime(Runtime::Threads{.workers = 1, .blocking = 1});
    std::function<Result<int>()> rethrowing = [] {
        OrderedWork<int, int> work([](const int&) -> int { throw std::runtime_error("broken file"); },
                                   [](int&&) { return true; }, {.max_workers = 2});
        for (int item = 0; item < 100 && work.add(item); ++item) {
        }
        work.finish();
        return Result<int>(0);
    };
    // Boxed: a spawn's result must have a default value.
    auto boxed = [](boost::asio::awaitable<Result<int>> inner) -> boost::asio::awaitable<std::optional<Result<int>>> {
        co_return co_await std::move(inner);
    };
    auto waiting = boost::asio::co_spawn(runtime.executor(), boxed(run_blocking_result(runtime, rethrowing)),
                                         boost::asio::use_future);
    Result<int> result = *waiting.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::failed);
    EXPECT_EQ(result.error().message, "фоновая задача не завершилась: broken file");
}

}  // namespace
}  // namespace kavra
