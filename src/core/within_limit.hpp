#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>

namespace kavra {

namespace within_limit_detail {

// Wraps the result so that the race keeps it whole: the awaitable operators would merge a
// variant result into the race's own variant.
template<typename T>
boost::asio::awaitable<std::optional<T>> wrapped(boost::asio::awaitable<T> operation)
{
    co_return co_await std::move(operation);
}

}  // namespace within_limit_detail

// What `operation` gives, or none when `limit` passes first; the operation is then cancelled.
// Cancelling the awaiting task cancels both sides; the caller tells a stop from the limit by
// its own cancellation state.
template<typename T>
boost::asio::awaitable<std::optional<T>> within_limit(boost::asio::awaitable<T> operation,
                                                      std::chrono::steady_clock::duration limit)
{
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    // Each awaitable is built in a statement of its own: g++ 12 destroys by-value arguments
    // made inside a co_await expression twice.
    auto wrapped = within_limit_detail::wrapped(std::move(operation));
    auto expiry = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto race = std::move(wrapped) || std::move(expiry);
    auto raced = co_await std::move(race);
    if (raced.index() == 0)
        co_return std::move(std::get<0>(raced));
    co_return std::nullopt;
}

}  // namespace kavra
