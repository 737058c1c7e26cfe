#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/within_limit.hpp"
#include "workspace/git/git_run.hpp"

// A git job of the panel on the blocking pool, awaited so that its caller going away ends it.
namespace kavra::workspace {

// Waits until it is cancelled, then stops `stop`.
asio::awaitable<void> stop_git_when_cancelled(std::shared_ptr<GitStop> stop);

// Runs `job`, whose git runs take `stop` in their limits, on the blocking pool. When the
// awaiting task is cancelled meanwhile, `stop` kills the job's running git, so the job returns
// at once; the wait still lasts until it has, since the job borrows from the awaiting frame.
// A cancelled wait gives ErrorCode::cancelled "фоновая задача отменена".
template<typename T>
asio::awaitable<Result<T>> await_git_job(Runtime& runtime, std::function<Result<T>()>& job,
                                         std::shared_ptr<GitStop> stop)
{
    // The job's result is kept even when the stop came first (the wait lasts until the job has
    // returned), but a cancelled wait gives the cancel.
    auto running = run_blocking_result(runtime, std::ref(job));
    auto watching = stop_git_when_cancelled(std::move(stop));
    auto race = first_of(std::move(running), std::move(watching));
    auto ended = co_await std::move(race);
    auto state = co_await asio::this_coro::cancellation_state;
    if (ended.index() == 0 && state.cancelled() == asio::cancellation_type::none)
        co_return std::move(std::get<0>(ended));
    co_return Error(ErrorCode::cancelled, "фоновая задача отменена");
}

}  // namespace kavra::workspace
