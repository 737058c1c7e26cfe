#include "core/captured_run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <signal.h>

#include <atomic>
#include <exception>
#include <memory>

#include "core/within_limit.hpp"

namespace kavra::process {

namespace asio = boost::asio;

bool is_output_over_cap(const Error& error)
{
    return error.code == ErrorCode::failed && error.detail == output_over_cap;
}

namespace {

constexpr std::size_t capture_read_bytes = 16384;

// How long the outputs are still read after the child has exited. Whatever the child wrote is
// in the pipes by then and read at once; the wait is for the rest of its group finishing its
// last writes. A process that keeps a pipe open past it (a daemon left behind) cannot hold the
// run until its limit.
constexpr std::chrono::milliseconds read_after_exit{1000};

// How long an exit the pidfd has seen may take to reach waitid, and the step of that wait.
constexpr std::chrono::milliseconds exit_report_wait{5000};
constexpr std::chrono::milliseconds exit_report_step{5};

// The cap on both outputs together. The two readers may run on two threads at once, so the
// count is atomic; the first reader past the cap kills the tree, which ends the other one's
// pipe too.
class OutputBudget {
public:
    OutputBudget(std::size_t cap_bytes, PidSlot& slot)
        : cap_bytes_(cap_bytes)
        , slot_(slot)
    {
    }

    // How many of `n` fresh bytes may be kept.
    std::size_t take(std::size_t n)
    {
        const std::size_t before = used_.fetch_add(n);
        if (before + n <= cap_bytes_)
            return n;
        if (!over_.exchange(true))
            kill_process_tree(slot_);
        return before < cap_bytes_ ? cap_bytes_ - before : 0;
    }

    bool over() const { return over_.load(); }

private:
    const std::size_t cap_bytes_;
    PidSlot& slot_;
    std::atomic<std::size_t> used_{0};
    std::atomic<bool> over_{false};
};

// Reads one pipe to its end, keeping what the budget allows; stops at once past the cap, so an
// escaped writer that keeps the pipe open cannot keep us reading.
asio::awaitable<void> read_capped(asio::posix::stream_descriptor& pipe, std::string& kept, OutputBudget& budget)
{
    auto buffer = std::make_unique<char[]>(capture_read_bytes);
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer.get(), capture_read_bytes),
                                                     asio::as_tuple(asio::use_awaitable));
        kept.append(buffer.get(), budget.take(n));
        if (ec || budget.over())
            co_return;
    }
}

// Writes the input and closes the pipe, so the child sees its end. A child that exits without
// reading it still succeeds: write errors are ignored.
asio::awaitable<void> write_input(std::optional<asio::posix::stream_descriptor>& pipe, const std::string& bytes)
{
    if (!pipe)
        co_return;
    (void)co_await asio::async_write(*pipe, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    pipe->close(ignored);
}

asio::awaitable<Result<CapturedOutput>> run_captured_here(ProcessSpec spec, std::optional<std::string> input,
                                                          std::optional<std::chrono::milliseconds> limit,
                                                          std::size_t output_cap_bytes);

}  // namespace

// The run's waits race each other (the outputs, the exit, the limit), and waits that share the
// run's locals must not complete at once on two threads: the run goes to a strand of its own,
// whatever executor its caller is on, and its races stay on it. A cancel reaches it through
// the spawn.
asio::awaitable<Result<CapturedOutput>> run_captured(ProcessSpec spec, std::optional<std::string> input,
                                                     std::optional<std::chrono::milliseconds> limit,
                                                     std::size_t output_cap_bytes)
{
    // Wrapped in an optional: a spawn's result must have a default value.
    auto run = [](ProcessSpec spec, std::optional<std::string> input, std::optional<std::chrono::milliseconds> limit,
                  std::size_t cap) -> asio::awaitable<std::optional<Result<CapturedOutput>>> {
        co_return co_await run_captured_here(std::move(spec), std::move(input), limit, cap);
    };
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto ran = co_await asio::co_spawn(strand, run(std::move(spec), std::move(input), limit, output_cap_bytes),
                                       asio::use_awaitable);
    co_return std::move(*ran);
}

namespace {

asio::awaitable<Result<CapturedOutput>> run_captured_here(ProcessSpec spec, std::optional<std::string> input,
                                                          std::optional<std::chrono::milliseconds> limit,
                                                          std::size_t output_cap_bytes)
{
    // A child that exits without reading its input must not take the whole program down with
    // SIGPIPE; the program ignores it anyway, this makes sure before the first write.
    static const bool sigpipe_ignored = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)sigpipe_ignored;

    spec.input = input ? Input::pipe : Input::null_device;
    auto started = ChildProcess::start(spec);
    if (!started)
        co_return started.error();
    // Declared first, destroyed last: on every way out (the limit, a cancel, the cap) it kills
    // what still runs and has it reaped on a thread of its own.
    const std::unique_ptr<ChildProcess> child = std::move(*started);

    auto executor = co_await asio::this_coro::executor;
    std::optional<asio::posix::stream_descriptor> in_pipe;
    if (input)
        in_pipe.emplace(executor, child->release_stdin());
    asio::posix::stream_descriptor out_pipe(executor, child->release_stdout());
    asio::posix::stream_descriptor err_pipe(executor, child->release_stderr());
    asio::posix::stream_descriptor exit_watch(executor, child->release_pidfd());
    OutputBudget budget(output_cap_bytes, *child->slot());
    CapturedOutput output;
    const std::string feed = input ? std::move(*input) : std::string();

    // The pidfd turns readable at the exit, so the reap below does not wait.
    auto exited = [&]() -> asio::awaitable<void> {
        (void)co_await exit_watch.async_wait(asio::posix::descriptor_base::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
    };
    auto exited_and_read_after = [&]() -> asio::awaitable<void> {
        co_await exited();
        asio::steady_timer after(executor, read_after_exit);
        (void)co_await after.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    // The input is written and both outputs are read side by side; the first failure ends all
    // three.
    auto outputs = [&]() -> asio::awaitable<void> {
        auto writing = asio::co_spawn(executor, write_input(in_pipe, feed), asio::deferred);
        auto reading_out = asio::co_spawn(executor, read_capped(out_pipe, output.stdout_bytes, budget), asio::deferred);
        auto reading_err = asio::co_spawn(executor, read_capped(err_pipe, output.stderr_bytes, budget), asio::deferred);
        auto group = asio::experimental::make_parallel_group(std::move(writing), std::move(reading_out),
                                                             std::move(reading_err));
        auto [order, written, out_read, err_read] =
            co_await group.async_wait(asio::experimental::wait_for_one_error(), asio::deferred);
        for (const std::exception_ptr& failure : {written, out_read, err_read}) {
            if (failure)
                std::rethrow_exception(failure);
        }
    };
    // Set once the outputs ended and the child exited without the wait being cancelled.
    bool ran_to_end = false;
    auto to_the_end = [&]() -> asio::awaitable<void> {
        auto reading = outputs();
        auto grace = exited_and_read_after();
        auto race = first_of(std::move(reading), std::move(grace));
        auto first = co_await std::move(race);
        if (first.index() == 0) {
            co_await exited();
            auto state = co_await asio::this_coro::cancellation_state;
            ran_to_end = state.cancelled() == asio::cancellation_type::none;
            co_return;
        }
        // Something still holds an output open after the child's exit. What is left of the
        // child's group goes as at the limit; a process that left for a session of its own is
        // out of reach, and the run no longer reads from it.
        kill_process_tree(*child->slot());
    };
    if (limit) {
        bool limit_passed = false;
        auto expiry = [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(executor, *limit);
            auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            limit_passed = !error;
        };
        auto running = to_the_end();
        auto expiring = expiry();
        auto race = first_of(std::move(running), std::move(expiring));
        (void)co_await std::move(race);
        // A run that ended as the limit passed keeps its output.
        if (limit_passed && !ran_to_end)
            co_return Error(ErrorCode::timed_out, "time limit");
    } else {
        co_await to_the_end();
    }
    if (!child->has_exited()) {
        // A wait cut short by a cancel gets here with the child still running; the destructor
        // deals with it then, never a blocking reap.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            co_return Error(ErrorCode::cancelled, "cancelled");
        // Otherwise the pidfd said the child ended before its end could be collected: a process
        // tracer (strace, a debugger) holds a child's exit back from its parent until it has
        // seen it. The answer is kept; the exit is waited for, in short steps and bounded.
        asio::steady_timer step(executor);
        for (auto waited = std::chrono::milliseconds(0); !child->has_exited() && waited < exit_report_wait;
             waited += exit_report_step) {
            step.expires_after(exit_report_step);
            auto [error] = co_await step.async_wait(asio::as_tuple(asio::use_awaitable));
            if (error)
                co_return Error(ErrorCode::cancelled, "cancelled");
        }
        if (!child->has_exited())
            co_return Error(ErrorCode::failed, "процесс завершился, но его код выхода не пришёл",
                            "the child's pidfd turned readable but waitid never reported its exit");
    }
    output.status = child->reap();
    if (budget.over())
        co_return Error(ErrorCode::failed, std::string(output_over_cap), std::string(output_over_cap));
    co_return output;
}

}  // namespace

}  // namespace kavra::process
