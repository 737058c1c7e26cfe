#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace kavra::test {

// Runs one task on `io` until it ends, handling whatever else is queued meanwhile (reader
// tasks, timers); rethrows its exception.
inline void run_task(boost::asio::io_context& io, boost::asio::awaitable<void> task)
{
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error) {
        failure = error;
        done = true;
    });
    io.restart();
    while (!done && io.run_one() > 0) {
    }
    if (!done)
        throw std::runtime_error("the task never ended");
    if (failure)
        std::rethrow_exception(failure);
}

// Runs one task on `io` until it ends, handling whatever else is queued meanwhile (reader
// tasks, timers); rethrows its exception.
template<typename T>
T run_task(boost::asio::io_context& io, boost::asio::awaitable<T> task)
{
    std::optional<T> out;
    auto keep = [](boost::asio::awaitable<T> inner, std::optional<T>& slot) -> boost::asio::awaitable<void> {
        slot.emplace(co_await std::move(inner));
    };
    run_task(io, keep(std::move(task), out));
    return std::move(*out);
}

// Runs two tasks at once on `io` until both end; gives both results.
template<typename A, typename B>
std::pair<A, B> run_both(boost::asio::io_context& io, boost::asio::awaitable<A> a, boost::asio::awaitable<B> b)
{
    std::optional<A> first;
    std::optional<B> second;
    auto keep_a = [](boost::asio::awaitable<A> inner, std::optional<A>& slot) -> boost::asio::awaitable<void> {
        slot.emplace(co_await std::move(inner));
    };
    auto keep_b = [](boost::asio::awaitable<B> inner, std::optional<B>& slot) -> boost::asio::awaitable<void> {
        slot.emplace(co_await std::move(inner));
    };
    int done = 0;
    std::exception_ptr failure;
    auto finish = [&](std::exception_ptr error) {
        if (error)
            failure = error;
        ++done;
    };
    boost::asio::co_spawn(io, keep_a(std::move(a), first), finish);
    boost::asio::co_spawn(io, keep_b(std::move(b), second), finish);
    io.restart();
    while (done < 2 && io.run_one() > 0) {
    }
    if (failure)
        std::rethrow_exception(failure);
    if (done < 2)
        throw std::runtime_error("the tasks never ended");
    return {std::move(*first), std::move(*second)};
}

// Runs what is queued on `io` until `done` holds, for at most ten seconds.
template<typename Done>
bool pump_until(boost::asio::io_context& io, Done done)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        io.restart();
        io.run_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The reference "everything" server of the test peers (installed by scripts/setup).
inline std::filesystem::path everything_server()
{
    return std::filesystem::path(KAVRA_TEST_SOURCE_DIR) / "peers/mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

inline std::filesystem::path peer_bin_folder()
{
    return std::filesystem::path(KAVRA_TEST_SOURCE_DIR) / "peers/mcp/node_modules/.bin";
}

}  // namespace kavra::test

// Skips a test whose reference server is not installed (scripts/setup installs it).
#define KAVRA_NEED_EVERYTHING_SERVER()                                                                         \
    do {                                                                                                       \
        if (!std::filesystem::exists(::kavra::test::everything_server()))                                 \
            GTEST_SKIP() << "the reference MCP server is not installed: run scripts/setup";                    \
    } while (false)
