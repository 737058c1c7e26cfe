#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/call.hpp"
#include "host/command_table.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace kavra::host {

class App;

// A synchronous body: decodes its arguments and runs on the main thread.
using SyncHandler = std::function<Result<Json>(Call&)>;
// An asynchronous body: runs as a task on the runtime; the Call lives as long as the task.
using AsyncHandler = std::function<boost::asio::awaitable<Result<Json>>(Call&)>;
// A reply-style command: the first step decodes the arguments on the main thread (a failure
// fails the call) and returns the task (`ReplyTask`) whose result goes to the `reply` channel.
using ReplyHandler = std::function<Result<ReplyTask>(Call&)>;

// The single entry point of the front end's command calls. Each subsystem registers the
// bodies of its commands at start-up; a command of the table whose body is not registered
// answers that it is not available yet.
class Dispatcher {
public:
    explicit Dispatcher(App& app);

    // Registering a name that is not in the command table, under another kind, or twice,
    // is a bug and ends the process.
    void add_sync(std::string_view name, SyncHandler handler);
    void add_async(std::string_view name, AsyncHandler handler);
    void add_reply(std::string_view name, ReplyHandler handler);

    bool has_handler(std::string_view name) const;

    // Handles one call on the main thread. Returns false, answering nothing, when the name
    // is not one of the program's commands (the bridge then fails the call itself).
    bool invoke(Invocation invocation);

    // The program's exit: cancels every asynchronous and reply-style task still running (a
    // cancellation of its own per task, so each body's cleanup runs) and waits until they
    // have ended, at most `wait`. A task that ends in error after this answers "cancelled";
    // calls that arrive from now on are answered "cancelled" without running. True when every
    // task ended in time. Any thread but the runtime's.
    bool cancel_running(std::chrono::milliseconds wait);

    // How many asynchronous and reply-style tasks are running now.
    std::size_t running_count() const;

    class RunningTasks;

private:
    struct Entry {
        CommandKind kind;
        SyncHandler sync;
        AsyncHandler async;
        ReplyHandler reply;
    };
    Entry& add(std::string_view name, CommandKind kind);

    App& app_;
    std::unordered_map<std::string, Entry> handlers_;
    // Shared with the tasks, which may end after the dispatcher.
    std::shared_ptr<RunningTasks> running_;
};

// The text of a command whose subsystem is not built yet.
std::string unavailable_text(std::string_view command);

}  // namespace kavra::host
