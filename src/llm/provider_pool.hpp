#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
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

// One piece of work on its way through the pool, shared by the pool's job and by the handler
// that the awaiting operation's cancellation slot holds. Whichever side finishes the wait
// takes the completion handler under the mutex; the other then finds nothing to do. Neither
// side ever reaches into the other's memory: the pool never touches the slot, and the slot's
// handler only ever touches this shared state.
//
// A cancellation that arrives while the work is still queued ends the wait at once and the
// work is never run. Once the work runs it cannot be interrupted, so a later cancellation is
// not acted on: the wait ends with the work's own result when it returns. Until then the
// awaiting side stays suspended, which keeps alive whatever the work borrowed from it.
template<typename T, typename Handler>
class PoolHandOff {
public:
    PoolHandOff(Handler handler, const asio::any_io_executor& fallback)
        : executor_(asio::prefer(asio::get_associated_executor(handler, fallback),
                                 asio::execution::outstanding_work.tracked))
        , handler_(std::move(handler))
    {
    }

    // The pool's side. Answers false when the wait already ended and the work must not run.
    bool begin()
    {
        std::lock_guard held(mutex_);
        if (phase_ != Phase::queued)
            return false;
        phase_ = Phase::running;
        return true;
    }

    // Ends the wait with `value`, unless it already ended.
    void finish(Result<T> value)
    {
        std::optional<Taken> taken = take(false);
        if (taken)
            deliver(std::move(*taken), std::move(value));
    }

    // The cancellation slot's side: runs wherever the signal is emitted. Checked and taken
    // under one lock, so the work cannot start in between and outlive the wait.
    void cancel()
    {
        std::optional<Taken> taken = take(true);
        if (taken)
            deliver(std::move(*taken), Error(ErrorCode::cancelled, "фоновая задача отменена"));
    }

private:
    enum class Phase { queued, running, finished };

    struct Taken {
        Handler handler;
        asio::any_io_executor executor;
    };

    // The handler, once; with `only_if_queued`, only while the work has not started.
    std::optional<Taken> take(bool only_if_queued)
    {
        std::lock_guard held(mutex_);
        if (!handler_ || (only_if_queued && phase_ != Phase::queued))
            return std::nullopt;
        phase_ = Phase::finished;
        std::optional<Taken> taken(std::in_place, Taken{std::move(*handler_), std::move(executor_)});
        handler_.reset();
        return taken;
    }

    // Always posted: the caller resumes on its own executor, never inside the pool's job or
    // inside the emit of a cancellation signal.
    static void deliver(Taken taken, Result<T> value)
    {
        asio::post(taken.executor, [handler = std::move(taken.handler), value = std::move(value)]() mutable {
            std::move(handler)(std::move(value));
        });
    }

    std::mutex mutex_;
    Phase phase_ = Phase::queued;
    asio::any_io_executor executor_;  // the handler's, holding its context's work while it waits
    std::optional<Handler> handler_;
};

// What the awaiting operation's cancellation slot holds. Weak: a finished hand-off is gone,
// and a signal emitted after that finds nothing.
template<typename T, typename Handler>
struct PoolCancel {
    std::weak_ptr<PoolHandOff<T, Handler>> hand_off;

    void operator()(asio::cancellation_type type) const
    {
        if (type == asio::cancellation_type::none)
            return;
        if (auto held = hand_off.lock())
            held->cancel();
    }
};

// The job posted to the pool. A job that the pool drops without running it (the runtime is
// shutting down) still ends the wait.
template<typename T, typename Handler>
struct PoolJob {
    std::shared_ptr<PoolHandOff<T, Handler>> hand_off;
    std::function<Result<T>()> work;

    PoolJob(std::shared_ptr<PoolHandOff<T, Handler>> shared, std::function<Result<T>()> job)
        : hand_off(std::move(shared))
        , work(std::move(job))
    {
    }
    PoolJob(PoolJob&&) noexcept = default;
    PoolJob& operator=(PoolJob&&) = delete;
    ~PoolJob()
    {
        if (hand_off)
            hand_off->finish(Error(ErrorCode::cancelled,
                                   "фоновая задача не завершилась: пул фоновых задач остановлен"));
    }

    void operator()()
    {
        auto shared = std::move(hand_off);
        if (!shared->begin())
            return;
        std::optional<Result<T>> value;
        try {
            value.emplace(work());
        } catch (const std::exception& ex) {
            value.emplace(Error(ErrorCode::failed, std::string("фоновая задача не завершилась: ") + ex.what()));
        } catch (...) {
            value.emplace(Error(ErrorCode::failed, "фоновая задача не завершилась: неизвестная ошибка"));
        }
        shared->finish(std::move(*value));
    }
};

template<typename T>
struct InitiatePoolWork {
    asio::any_io_executor pool;

    template<typename Handler>
    void operator()(Handler&& handler, std::function<Result<T>()> work) const
    {
        using HandOff = PoolHandOff<T, std::decay_t<Handler>>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto hand_off = std::make_shared<HandOff>(std::forward<Handler>(handler), pool);
        if (slot.is_connected())
            slot.template emplace<PoolCancel<T, std::decay_t<Handler>>>(
                PoolCancel<T, std::decay_t<Handler>>{hand_off});
        asio::post(pool, PoolJob<T, std::decay_t<Handler>>(std::move(hand_off), std::move(work)));
    }
};

}  // namespace detail

// Runs `work` on the blocking pool and resumes on the caller's executor. Supports per-operation
// cancellation from any executor: a cancellation before the work started ends the wait with
// "фоновая задача отменена" and the work never runs; work that already runs is waited for and
// its result given. A pool that cannot deliver (the runtime is shutting down) gives
// "фоновая задача не завершилась: {причина}", as does work that throws.
template<typename T>
asio::awaitable<Result<T>> run_on_pool(Runtime& runtime, std::function<Result<T>()> work)
{
    auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<T>)>(
        detail::InitiatePoolWork<T>{runtime.blocking_executor()}, asio::use_awaitable, std::move(work));
    co_return co_await std::move(waiting);
}

}  // namespace kavra::llm
