#pragma once

#include "core/child_process.hpp"
#include "core/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

// One running shell command with its output pipes, as the Bash tool and background tasks drive
// it: the child, one reader task per pipe feeding one channel of chunks, and the wait for the
// child's exit. Everything of one command runs on its own strand; the owner's coroutine must run
// there too (`strand()`).
namespace kavra::agent::shell {

class ShellProcess {
public:
    using Clock = std::chrono::steady_clock;

    // Starts the child and its two readers. Fails with the system's text when the child cannot
    // be started (nothing is left running then).
    static Result<std::shared_ptr<ShellProcess>> start(const boost::asio::any_io_executor& executor,
                                                       const process::ProcessSpec& spec);

    // Kills the tree of a child that was not reaped, has it reaped on the process layer's own
    // thread (so a runtime thread never waits for a death here), and closes everything.
    ~ShellProcess();
    ShellProcess(const ShellProcess&) = delete;
    ShellProcess& operator=(const ShellProcess&) = delete;

    const boost::asio::strand<boost::asio::any_io_executor>& strand() const;
    process::ChildProcess& child();

    // What `next` saw. Each wait checks all three in turn, starting with a different one each
    // time, before it sleeps, so a command that prints without pause cannot hide its exit or
    // its time limit.
    enum class Event { chunk, exited, deadline, cancelled };
    // The pipe a chunk came from.
    enum class Pipe { out, err };
    struct Next {
        Event event = Event::cancelled;
        std::string chunk;  // for `chunk`: 1 to 16,384 bytes
        Pipe pipe = Pipe::out;
    };
    // Waits for an output chunk, the child's end (not reaped) or the deadline. `cancelled` when
    // the awaiting operation was cancelled.
    boost::asio::awaitable<Next> next(Clock::time_point deadline);

    // After the exit: the next chunk, when one arrives within `gap` and before `until`; nothing
    // when the gap passes, the bound passes, the pipes are both at their end, or on cancel.
    // `pipe`, when given, learns which pipe the chunk came from.
    boost::asio::awaitable<std::optional<std::string>> drain_next(Clock::duration gap, Clock::time_point until,
                                                                  Pipe* pipe = nullptr);

    // Reaps the ended child (emptying its pid slot first): its exit code, 128 + signal, or -1.
    int reap();

    // Both pipes reached their end and every chunk was taken.
    bool output_closed() const;

    // Closes the read ends and cancels the readers: a daemon that still holds the pipes loses
    // them, and no descriptor or reader outlives the command. Safe to call twice.
    void close_output();

    struct Impl;  // shared with the reader tasks

private:
    explicit ShellProcess(std::unique_ptr<Impl> impl);
    static void close_impl(Impl& impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace kavra::agent::shell
