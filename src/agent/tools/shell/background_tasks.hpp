#pragma once

#include "agent/tools/shell/shell_command.hpp"
#include "agent/tools/shell/shell_output.hpp"
#include "core/result.hpp"
#include "core/timing.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// Background shell tasks: commands started by Bash with run_in_background that run on while the
// agent goes on, collect their output into a bounded log, and are read with TaskOutput and
// stopped with TaskStop.
namespace kavra::agent::shell {

// The next id of the process-wide counter: "bg-1", "bg-2", … never reused while the program runs.
std::string next_background_id();

// One background task, shared by the registry, its waiting task and any reader.
class BackgroundTask {
public:
    BackgroundTask(std::string id, std::string command, std::shared_ptr<process::PidSlot> pid,
                   std::optional<RemoteProcessGroup> group);

    const std::string& id() const { return id_; }
    const std::string& command() const { return command_; }

    struct NewOutput {
        std::string text;           // the log since the previous read
        std::optional<int> status;  // the exit code once the task has ended
    };
    // The text added since the previous call and the status; moves the read offset to the end.
    NewOutput take_new_output();

    std::optional<int> status() const;
    // Whether its local process is still there.
    bool running() const;

    // Stops the task's processes: the remote group (on its own thread), then the local tree.
    // The status is set by the waiting task once the child is gone; a finished task is left as
    // it is.
    void stop();

    // One chunk of the task's output (the waiting task's sink): appended whole, then a log
    // longer than 1,000,000 bytes is cut to about its last 500,000 and the read offset moves
    // with it.
    void push_output(ShellOutputSink& sink, std::string_view chunk);
    // Text appended as it is (the filter's held text at the end), with the same trimming.
    void append_text(std::string_view text);
    // The end: the status set, the pid slot and the remote group dropped without a kill.
    void finish(int exit_code);

    // Waits (blocking) until the task has ended or `limit` has passed; true when it has ended.
    bool wait_finished(std::chrono::milliseconds limit);
    // Waits (blocking) until the log holds `text` or `limit` has passed.
    bool wait_for_output(std::string_view text, std::chrono::milliseconds limit);

    // For tests: the log and the read offset as they are.
    std::string log() const;
    std::size_t read_offset() const;
    void set_log_for_test(std::string log, std::size_t read_offset);

private:
    void append_locked(std::string_view text);

    const std::string id_;
    const std::string command_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string log_;
    std::optional<RemoteProcessGroup> group_;
    std::optional<int> status_;
    std::shared_ptr<process::PidSlot> pid_;
    std::size_t read_offset_ = 0;
};

// Starts `command` on the target as task `id`: the process, its readers and its waiting task
// (on `executor`). Fails with "папки чата нет: {}" or "не удалось запустить оболочку: {}";
// nothing is left running then.
Result<std::shared_ptr<BackgroundTask>> spawn_shell(const boost::asio::any_io_executor& executor, std::string id,
                                                   std::string command, const ExecTarget& target,
                                                   const Timing& timing);

// The order of ids in listings: by the number after the leading "bg-"s (one "+" allowed),
// ascending; ids without a number after all numbered ones.
bool bg_id_order(std::string_view a, std::string_view b);

// The tasks of one run (its sub-agents share it). Tasks are never removed.
class BackgroundTasks {
public:
    void insert(std::shared_ptr<BackgroundTask> task);
    // An exact id after trimming; otherwise the one task whose number equals the digits of the
    // text ("2", "#2", "task 2", "bg-2 "); nothing for no digits, no match or several.
    std::shared_ptr<BackgroundTask> find(std::string_view name) const;
    // "есть: bg-2 (npm run dev — идёт), …", or the text for no tasks.
    std::string list() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<BackgroundTask>> tasks_;
};

// An empty registry; every run's parameters start with one.
std::shared_ptr<BackgroundTasks> make_background_tasks();

// Stops every background task still running, as TaskStop does: the remote group (its stop left
// to finish after this program) and the local process tree (program shutdown). Also done once
// at static destruction.
void stop_all_background_tasks();

// Whether a background task of any run still has its process.
bool any_background_task_running();

}  // namespace kavra::agent::shell
