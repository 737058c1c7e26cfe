#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

// The one place where two awaitables race. Both arms always run on one strand: raced on the
// bare multi-threaded pool, an arm can complete on one thread while the other's win cancels it
// from another, which has freed frames still in use and thrown away results already taken.
// Nothing that completed is dropped: a value the first arm had before the cancel reached it is
// delivered even when the second arm came first, and so is a value it got after the cancel
// when that value says it holds something really received (see `kept_after_cancel`).

namespace kavra {

// A wait awaited `as_tuple` received what it waited for, even when its cancel came at the same
// moment, unless it ended as cancelled: `operation_aborted`, or `channel_cancelled` for a
// channel's receive.
template<typename... Rest>
bool kept_after_cancel(const std::tuple<boost::system::error_code, Rest...>& outcome)
{
    const boost::system::error_code& error = std::get<0>(outcome);
    return error != boost::asio::error::operation_aborted
        && error != boost::asio::experimental::error::channel_cancelled;
}

namespace race_detail {

template<typename T>
struct ArmOf {
    using type = T;
};
template<>
struct ArmOf<void> {
    using type = std::monostate;
};
// What an arm gives: a void arm gives a monostate, so every arm has a value.
template<typename T>
using ArmValue = typename ArmOf<T>::type;

// An arm's value (empty when it threw: a spawned task's result must have a default value) and
// whether the race had already cancelled the arm when the value came.
template<typename T>
struct ArmEnd {
    std::optional<ArmValue<T>> value;
    bool after_cancel = false;
};

template<typename T>
boost::asio::awaitable<ArmEnd<T>> arm(boost::asio::awaitable<T> operation)
{
    ArmEnd<T> end;
    if constexpr (std::is_void_v<T>) {
        co_await std::move(operation);
        end.value.emplace();
    } else {
        end.value.emplace(co_await std::move(operation));
    }
    // On the race's strand the other arm's win cancels this one at once, so this tells a value
    // that came first from one that came after the cancel.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    end.after_cancel = state.cancelled() != boost::asio::cancellation_type::none;
    co_return end;
}

// A value that came after the cancel is, unless its type says otherwise, only the operation's
// answer to being cancelled (an error, an empty result): an overload of `kept_after_cancel`
// beside the type tells a value that holds what was really received.
template<typename T>
bool kept_late(const T& value)
{
    if constexpr (requires { kept_after_cancel(value); })
        return kept_after_cancel(value);
    else
        return false;
}

// The strand to race on: the caller's own when it already runs on one, else a new strand of
// the caller's executor.
inline boost::asio::any_io_executor race_strand(const boost::asio::any_io_executor& current)
{
    namespace asio = boost::asio;
    if (current.target<asio::strand<asio::any_io_executor>>()
        || current.target<asio::strand<asio::thread_pool::executor_type>>()
        || current.target<asio::strand<asio::io_context::executor_type>>())
        return current;
    return asio::make_strand(current);
}

template<typename A, typename B>
using Raced = std::variant<ArmValue<A>, ArmValue<B>>;

// Runs on `strand`: both arms are spawned onto it, and the race's own completion is handled
// there too, so at most one of them runs at any moment.
template<typename A, typename B>
boost::asio::awaitable<std::optional<Raced<A, B>>> race_on(boost::asio::any_io_executor strand,
                                                          boost::asio::awaitable<A> first,
                                                          boost::asio::awaitable<B> second)
{
    namespace asio = boost::asio;
    // Each awaitable is built in a statement of its own: g++ 12 destroys by-value arguments
    // made inside a co_await expression twice.
    auto first_arm = arm(std::move(first));
    auto second_arm = arm(std::move(second));
    auto first_spawned = asio::co_spawn(strand, std::move(first_arm), asio::deferred);
    auto second_spawned = asio::co_spawn(strand, std::move(second_arm), asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(first_spawned), std::move(second_spawned));
    // The group waits for the loser to end as well, so both outcomes are known here.
    auto [order, first_error, first_end, second_error, second_end] =
        co_await group.async_wait(asio::experimental::wait_for_one_success(), asio::deferred);
    const bool first_done = !first_error && first_end.value.has_value();
    const bool second_done = !second_error && second_end.value.has_value();
    if (first_done && (!first_end.after_cancel || kept_late(*first_end.value) || !second_done))
        co_return Raced<A, B>(std::in_place_index<0>, std::move(*first_end.value));
    if (second_done)
        co_return Raced<A, B>(std::in_place_index<1>, std::move(*second_end.value));
    std::rethrow_exception(order[0] == 0 ? first_error : second_error);
}

inline boost::asio::awaitable<void> wait_out(std::chrono::steady_clock::duration limit)
{
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace race_detail

// Runs `first` and `second` together on one strand until one of them succeeds; the other is
// then cancelled and waited for. Index 0 holds `first`'s value whenever it has a result of its
// own, even when `second` ended first; index 1 holds `second`'s when `first` failed or only
// answered the cancel. When both fail, the exception of the one that ended first is thrown.
// Cancelling the awaiting task cancels both.
template<typename A, typename B>
boost::asio::awaitable<race_detail::Raced<A, B>> first_of(boost::asio::awaitable<A> first,
                                                          boost::asio::awaitable<B> second)
{
    auto strand = race_detail::race_strand(co_await boost::asio::this_coro::executor);
    auto race = race_detail::race_on(strand, std::move(first), std::move(second));
    auto raced = co_await boost::asio::co_spawn(strand, std::move(race), boost::asio::use_awaitable);
    co_return std::move(*raced);
}

// What `operation` gives, or none when `limit` passes first and the operation then ended
// without a result of its own (it is cancelled at the limit). A failing operation also gives
// none, once the limit has passed. Cancelling the awaiting task cancels both sides; the caller
// tells a stop from the limit by its own cancellation state.
// A void operation gives a monostate when it ended in time.
template<typename T>
boost::asio::awaitable<std::optional<race_detail::ArmValue<T>>> within_limit(boost::asio::awaitable<T> operation,
                                                                          std::chrono::steady_clock::duration limit)
{
    auto expiry = race_detail::wait_out(limit);
    auto race = first_of(std::move(operation), std::move(expiry));
    auto raced = co_await std::move(race);
    if (raced.index() == 0)
        co_return std::move(std::get<0>(raced));
    co_return std::nullopt;
}

}  // namespace kavra
