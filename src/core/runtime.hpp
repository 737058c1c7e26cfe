#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/result.hpp"

namespace kavra {

namespace asio = boost::asio;

// The asynchronous runtime: a multi-threaded pool for tasks (agent runs, model calls,
// transports, pollers) and a separate pool for blocking work (files, processes, documents),
// so a long blocking call never starves the tasks. One per process; tests make their own.
class Runtime {
public:
    struct Threads {
        unsigned workers = 0;   // 0: one per core, at least 2
        unsigned blocking = 0;  // 0: 8
    };

    explicit Runtime(Threads threads);
    Runtime();
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor();
    asio::any_io_executor blocking_executor();

    // Lets running tasks finish, refuses nothing new, and waits for both pools to drain.
    void join();
    // Abandons queued work and waits for the threads to end.
    void stop();

private:
    std::unique_ptr<asio::thread_pool> workers_;
    std::unique_ptr<asio::thread_pool> blocking_;
};

// Work handed to the blocking pool.
//
// `run_blocking` runs `job` on the blocking pool; awaiting it resumes on the awaiting
// coroutine's executor. Cancellation follows one rule, whatever the job:
// - A cancellation (the awaiting operation's slot) that arrives while the job still waits for a
//   pool thread ends the wait at once and the job never runs: the awaiter gets
//   `boost::system::system_error` with `asio::error::operation_aborted`, as from any cancelled
//   wait. An awaiter that is already cancelled when it awaits gets the same, and nothing is
//   queued.
// - Once the job runs it cannot be interrupted, so a later cancellation is not acted on: the
//   awaiter stays suspended until the job returns and gets the job's own result (or the
//   exception it threw). The cancellation stays recorded in the awaiter's cancellation state,
//   so its next cancellable wait ends at once. Whatever the job borrowed from the awaiter's
//   frame therefore outlives the job.
// - A job that the pool drops without running it (the runtime is stopping) ends the wait with
//   `std::runtime_error` ("пул фоновых задач остановлен").
// To stop waiting for a running job, race the await against a stop signal with `||`: the race
// itself still waits for the job before it completes.
//
// `run_blocking_result` is the same for a job that returns `Result<T>`, with the pool's
// failures turned into errors instead of exceptions: a cancellation before the job started
// gives `ErrorCode::cancelled` "фоновая задача отменена"; a dropped job gives
// `ErrorCode::cancelled` "фоновая задача не завершилась: пул фоновых задач остановлен"; a job
// that throws gives `ErrorCode::failed` "фоновая задача не завершилась: {причина}".
//
// g++ 12 destroys a temporary with owning members twice when it is built inside a `co_await`
// expression (a lambda capturing a std::string or a shared_ptr is the usual victim). So a
// temporary job must be trivially destructible (capturing by reference or plain values);
// anything that owns memory is built as a named object first and passed as an lvalue, which
// is copied into the task. Both functions are plain functions, not coroutines, so the copy is
// made by plain code. A job that is costly to copy can go as `std::ref(job)`: by the rule
// above, the awaiting frame that holds it outlives every call of it.

namespace detail {

// How a job handed to the blocking pool ended.
enum class BlockingEnd { returned, threw, cancelled, dropped };

template<typename R>
struct BlockingOutcome {
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

    BlockingEnd end = BlockingEnd::returned;
    std::optional<Value> value;  // when the job returned
    std::exception_ptr thrown;   // when the job threw
};

// One job on its way through the pool, shared by the pool's task and by the handler that the
// awaiting operation's cancellation slot holds. Whichever side ends the wait takes the
// completion handler under the mutex; the other then finds nothing to do. The pool never
// touches the slot, and the slot's handler only ever touches this shared state.
template<typename R, typename Handler>
class BlockingHandOff {
public:
    BlockingHandOff(Handler handler, const asio::any_io_executor& fallback)
        : executor_(asio::prefer(asio::get_associated_executor(handler, fallback),
                                 asio::execution::outstanding_work.tracked))
        , handler_(std::move(handler))
    {
    }

    // The pool's side. False when the wait already ended and the job must not run.
    bool begin()
    {
        std::lock_guard held(mutex_);
        if (phase_ != Phase::queued)
            return false;
        phase_ = Phase::running;
        return true;
    }

    // Ends the wait with `outcome`, unless it already ended.
    void finish(BlockingOutcome<R> outcome)
    {
        std::optional<Taken> taken = take(false);
        if (taken)
            deliver(std::move(*taken), std::move(outcome));
    }

    // The cancellation slot's side: runs wherever the signal is emitted. Checked and taken
    // under one lock, so the job cannot start in between and outlive the wait.
    void cancel()
    {
        std::optional<Taken> taken = take(true);
        if (taken)
            deliver(std::move(*taken), BlockingOutcome<R>{.end = BlockingEnd::cancelled});
    }

private:
    enum class Phase { queued, running, finished };

    struct Taken {
        Handler handler;
        asio::any_io_executor executor;
    };

    // The handler, once; with `only_if_queued`, only while the job has not started.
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

    // Always posted: the awaiter resumes on its own executor, never inside the pool's task or
    // inside the emit of a cancellation signal.
    static void deliver(Taken taken, BlockingOutcome<R> outcome)
    {
        asio::post(taken.executor, [handler = std::move(taken.handler), outcome = std::move(outcome)]() mutable {
            std::move(handler)(std::move(outcome));
        });
    }

    std::mutex mutex_;
    Phase phase_ = Phase::queued;
    asio::any_io_executor executor_;  // the handler's, holding its context's work while it waits
    std::optional<Handler> handler_;
};

// What the awaiting operation's cancellation slot holds. Weak: a finished hand-off is gone, and
// a signal emitted after that finds nothing.
template<typename R, typename Handler>
struct BlockingCancel {
    std::weak_ptr<BlockingHandOff<R, Handler>> hand_off;

    void operator()(asio::cancellation_type type) const
    {
        if (type == asio::cancellation_type::none)
            return;
        if (auto held = hand_off.lock())
            held->cancel();
    }
};

// The task posted to the pool. A task that the pool destroys without running it still ends the
// wait.
template<typename R, typename Handler, typename Job>
struct BlockingTask {
    std::shared_ptr<BlockingHandOff<R, Handler>> hand_off;
    Job job;

    BlockingTask(std::shared_ptr<BlockingHandOff<R, Handler>> shared, Job&& work)
        : hand_off(std::move(shared))
        , job(std::move(work))
    {
    }
    BlockingTask(BlockingTask&&) noexcept = default;
    BlockingTask& operator=(BlockingTask&&) = delete;
    ~BlockingTask()
    {
        if (hand_off)
            hand_off->finish(BlockingOutcome<R>{.end = BlockingEnd::dropped});
    }

    void operator()()
    {
        auto shared = std::move(hand_off);
        if (!shared->begin())
            return;
        BlockingOutcome<R> outcome;
        try {
            if constexpr (std::is_void_v<R>) {
                job();
                outcome.value.emplace();
            } else {
                outcome.value.emplace(job());
            }
        } catch (...) {
            outcome.end = BlockingEnd::threw;
            outcome.thrown = std::current_exception();
        }
        shared->finish(std::move(outcome));
    }
};

template<typename R>
struct InitiateBlocking {
    asio::any_io_executor pool;

    template<typename Handler, typename Job>
    void operator()(Handler&& handler, Job&& job) const
    {
        using Bound = std::decay_t<Handler>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto hand_off = std::make_shared<BlockingHandOff<R, Bound>>(std::forward<Handler>(handler), pool);
        if (slot.is_connected())
            slot.template emplace<BlockingCancel<R, Bound>>(BlockingCancel<R, Bound>{hand_off});
        asio::post(pool, BlockingTask<R, Bound, std::decay_t<Job>>(std::move(hand_off), std::move(job)));
    }
};

// Queues nothing until awaited.
template<typename R, typename Job>
asio::awaitable<BlockingOutcome<R>> hand_to_pool(Runtime& runtime, Job job)
{
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(BlockingOutcome<R>)>(
        InitiateBlocking<R>{runtime.blocking_executor()}, asio::use_awaitable, std::move(job));
}

template<typename R>
asio::awaitable<R> take_blocking(asio::awaitable<BlockingOutcome<R>> waiting)
{
    BlockingOutcome<R> outcome = co_await std::move(waiting);
    switch (outcome.end) {
    case BlockingEnd::returned:
        break;
    case BlockingEnd::threw:
        std::rethrow_exception(outcome.thrown);
    case BlockingEnd::cancelled:
        throw boost::system::system_error(asio::error::operation_aborted, "run_blocking");
    case BlockingEnd::dropped:
        throw std::runtime_error("пул фоновых задач остановлен");
    }
    if constexpr (std::is_void_v<R>)
        co_return;
    else
        co_return std::move(*outcome.value);
}

// "фоновая задача не завершилась: {причина}" for an exception a job threw.
std::string blocking_failure_text(const std::exception_ptr& thrown);

template<typename R>
asio::awaitable<R> take_blocking_result(asio::awaitable<BlockingOutcome<R>> waiting)
{
    std::optional<BlockingOutcome<R>> outcome;
    try {
        outcome.emplace(co_await std::move(waiting));
    } catch (const boost::system::system_error& ex) {
        // The awaiter was cancelled before anything was queued.
        if (ex.code() != asio::error::operation_aborted)
            throw;
    }
    if (!outcome)
        co_return Error(ErrorCode::cancelled, "фоновая задача отменена");
    switch (outcome->end) {
    case BlockingEnd::returned:
        break;
    case BlockingEnd::threw:
        co_return Error(ErrorCode::failed, blocking_failure_text(outcome->thrown));
    case BlockingEnd::cancelled:
        co_return Error(ErrorCode::cancelled, "фоновая задача отменена");
    case BlockingEnd::dropped:
        co_return Error(ErrorCode::cancelled, "фоновая задача не завершилась: пул фоновых задач остановлен");
    }
    co_return std::move(*outcome->value);
}

template<typename T>
inline constexpr bool is_result_v = false;
template<typename T>
inline constexpr bool is_result_v<Result<T>> = true;

}  // namespace detail

template<typename F, typename R = std::invoke_result_t<std::decay_t<F>&>>
asio::awaitable<R> run_blocking(Runtime& runtime, F&& job)
{
    static_assert(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::decay_t<F>>,
                  "name a job that owns memory and pass it as an lvalue (see the comment above)");
    static_assert(!std::is_reference_v<R>, "a blocking job returns a value");
    auto waiting = detail::hand_to_pool<R>(runtime, std::decay_t<F>(std::forward<F>(job)));
    return detail::take_blocking<R>(std::move(waiting));
}

template<typename F, typename R = std::invoke_result_t<std::decay_t<F>&>>
asio::awaitable<R> run_blocking_result(Runtime& runtime, F&& job)
{
    static_assert(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::decay_t<F>>,
                  "name a job that owns memory and pass it as an lvalue (see the comment above)");
    static_assert(detail::is_result_v<R>, "run_blocking_result takes a job that returns a Result");
    auto waiting = detail::hand_to_pool<R>(runtime, std::decay_t<F>(std::forward<F>(job)));
    return detail::take_blocking_result<R>(std::move(waiting));
}

}  // namespace kavra
