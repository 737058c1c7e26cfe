#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <functional>
#include <memory>
#include <utility>
#include <variant>

#include "core/result.hpp"
#include "core/runtime.hpp"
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
    using namespace asio::experimental::awaitable_operators;
    auto running = run_blocking_result(runtime, std::ref(job));
    auto watching = stop_git_when_cancelled(std::move(stop));
    auto ended = co_await (std::move(running) || std::move(watching));
    if (ended.index() == 0)
        co_return std::move(std::get<0>(ended));
    co_return Error(ErrorCode::cancelled, "фоновая задача отменена");
}

}  // namespace kavra::workspace
