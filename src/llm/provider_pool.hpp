#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/result.hpp"
#include "core/runtime.hpp"

// Blocking provider-store work handed to the runtime's blocking pool.
//
// g++ 12 mishandles class-type temporaries inside a co_await expression (a by-value argument of
// the awaited call, a lambda with captures): they are copied bitwise into the coroutine frame
// and destroyed twice, which frees short strings that were never allocated. So every awaitable
// here is made in a statement of its own and only a named object is awaited.
namespace kavra::llm {

namespace detail {

// Boxed: the pool's result type must be default-constructible, a Result is not.
template<typename T>
asio::awaitable<std::optional<Result<T>>> invoke_work(std::function<Result<T>()> work)
{
    co_return std::optional<Result<T>>(work());
}

}  // namespace detail

// Runs `work` on the blocking pool and resumes on the caller's executor. A pool that cannot
// deliver (the runtime is shutting down) gives "фоновая задача не завершилась: {причина}".
template<typename T>
asio::awaitable<Result<T>> run_on_pool(Runtime& runtime, std::function<Result<T>()> work)
{
    auto task = detail::invoke_work<T>(std::move(work));
    auto spawned = asio::co_spawn(runtime.blocking_executor(), std::move(task), asio::use_awaitable);
    std::optional<Result<T>> result;
    std::string failure;
    try {
        result = co_await std::move(spawned);
    } catch (const std::exception& ex) {
        failure = ex.what();
    }
    if (!result)
        co_return Error(ErrorCode::cancelled, "фоновая задача не завершилась: " + failure);
    co_return std::move(*result);
}

}  // namespace kavra::llm
