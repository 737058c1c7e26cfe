/*
 * Runs one shell command to its end under a time limit. run_foreground builds the command line,
 * starts the process and spawns drive on the process's strand; drive handles one event at a time,
 * passes output through a ShellOutputSink into the result's log, and after the exit drains what
 * the pipes still hold. For a remote target the sink stores the reported process group in the
 * record drive holds, so that a later limit or cancellation can stop the far side too.
 */
#include "agent/tools/shell/foreground.hpp"

#include "agent/tools/shell/shell_output.hpp"
#include "agent/tools/shell/shell_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavra::agent::shell {

namespace asio = boost::asio;

namespace {

using Clock = ShellProcess::Clock;

// The command's own coroutine, on the process's strand.
asio::awaitable<ForegroundResult> drive(std::shared_ptr<ShellProcess> process, std::optional<RemoteProcessGroup> group,
                                        bool remote, std::chrono::milliseconds limit,
                                        std::function<void(const std::string&)> live, Timing timing)
{
    // With throwing left on, a co_await after a cancellation would throw out of the loop before
    // the kills below; switched off, the cancelled event can be handled there.
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto started = Clock::now();
    const auto deadline = started + limit;
    ShellOutputSink sink;
    sink.remote = remote;
    sink.live = std::move(live);
    RemoteProcessGroup* group_ptr = group ? &*group : nullptr;
    ForegroundResult result;

    bool ended = false;
    while (!ended) {
        // Once the limit has passed, the wait has no deadline: the loop goes on until the killed
        // process reports its exit, and output arriving meanwhile is still logged.
        auto next = co_await process->next(result.timed_out ? Clock::time_point::max() : deadline);
        switch (next.event) {
        case ShellProcess::Event::chunk:
            sink.push(next.chunk, result.log, group_ptr);
            break;
        case ShellProcess::Event::exited:
            result.exit_code = process->reap();
            // Must come before the return: destroying a record that still knows a group would
            // start a kill.
            if (group)
                group->clear();
            ended = true;
            break;
        case ShellProcess::Event::deadline:
            result.timed_out = true;
            if (group)
                kill_remote_process_group(*group);
            process::kill_process_tree(*process->child().slot());
            break;
        case ShellProcess::Event::cancelled:
            // The call is dropped: the remote group first, then the local tree.
            if (group)
                kill_remote_process_group(*group);
            process::kill_process_tree(*process->child().slot());
            process->close_output();
            result.cancelled = true;
            co_return result;
        }
    }

    // Fixed once, before the loop, so a writer that keeps sending chunks cannot push the end of
    // the drain further away.
    const auto until = Clock::now() + timing.shell_drain_bound;
    // Not `while (auto chunk = co_await …)`: g++ 12 loses the value of a co_await in a loop
    // condition.
    for (;;) {
        std::optional<std::string> chunk = co_await process->drain_next(timing.shell_drain_gap, until);
        if (!chunk)
            break;
        sink.push(*chunk, result.log, group_ptr);
    }
    process->close_output();
    // Only after the last push, since the decoder and the marker filter may still hold text that a
    // further chunk would have completed.
    sink.flush(result.log);
    result.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    co_return result;
}

}  // namespace

asio::awaitable<Result<ForegroundResult>> run_foreground(asio::any_io_executor executor, ExecTarget target,
                                                         std::string script, std::chrono::milliseconds limit,
                                                         std::function<void(const std::string&)> live, Timing timing)
{
    auto spec = shell_command(target, script);
    if (!spec)
        co_return spec.error();
    auto started = ShellProcess::start(executor, *spec);
    if (!started)
        co_return Error{ErrorCode::io, "не удалось запустить оболочку: " + started.error().message};
    std::shared_ptr<ShellProcess> process = std::move(*started);
    auto group = clone_exec_target(target);
    auto op = asio::co_spawn(process->strand(),
                             drive(process, std::move(group), target.remote(), limit, std::move(live), timing),
                             asio::as_tuple(asio::use_awaitable));
    auto [failure, result] = co_await std::move(op);
    // An exception that ends the operation is reported as a cancelled result with an empty log,
    // not as an Error.
    if (failure) {
        ForegroundResult dropped;
        dropped.cancelled = true;
        co_return dropped;
    }
    co_return std::move(result);
}

}  // namespace kavra::agent::shell
