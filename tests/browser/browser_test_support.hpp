#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <string>

#include "core/runtime.hpp"

namespace kavra::test {

template<typename T>
boost::asio::awaitable<void> settle_into(boost::asio::awaitable<T> task, std::shared_ptr<std::promise<T>> promise)
{
    promise->set_value(co_await std::move(task));
}

// Runs one task on the runtime and waits for its value (tasks here end by themselves: every
// wait inside is bounded).
template<typename T>
T run_task(Runtime& runtime, boost::asio::awaitable<T> task)
{
    auto promise = std::make_shared<std::promise<T>>();
    auto done = promise->get_future();
    boost::asio::co_spawn(runtime.executor(), settle_into(std::move(task), promise), boost::asio::detached);
    return done.get();
}

inline boost::asio::awaitable<int> run_void(boost::asio::awaitable<void> task)
{
    co_await std::move(task);
    co_return 0;
}

// Polls `ready` every few milliseconds for at most `bound`.
inline bool poll_until(const std::function<bool()>& ready, std::chrono::milliseconds bound = std::chrono::seconds(20))
{
    const auto start = std::chrono::steady_clock::now();
    while (!ready()) {
        if (std::chrono::steady_clock::now() - start > bound)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace kavra::test
