#pragma once

#include "core/result.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Child processes of the agent's shell commands. Every child starts in a session of its own
// (so it leads a process group and has no controlling terminal: a password prompt fails instead
// of hanging), with stdin on /dev/null, stdout and stderr on pipes, default signal dispositions
// and an empty signal mask; every descriptor of ours is close-on-exec.
namespace kavra::agent::shell {

// What to start: a program with its arguments (never through a shell of ours), an optional
// working folder and additions to the inherited environment (an addition replaces an inherited
// variable of the same name).
struct ProcessSpec {
    std::string program;            // path of the program, or a bare name looked up in PATH
    std::vector<std::string> args;  // arguments after the program name
    std::optional<std::filesystem::path> cwd;
    std::vector<std::pair<std::string, std::string>> env;
};

// The pid of a local child as far as signalling is concerned. `kill_process_tree` empties it,
// so a second call does nothing; the owner empties it (through `clear`) before it reaps the
// child. Both hold the slot's lock, so a tree is never signalled after its leader was reaped
// and its pid could belong to someone else.
class PidSlot {
public:
    PidSlot() = default;
    explicit PidSlot(pid_t pid)
        : pid_(pid)
    {
    }
    PidSlot(const PidSlot&) = delete;
    PidSlot& operator=(const PidSlot&) = delete;

    bool empty() const;
    void clear();

private:
    friend void kill_process_tree(PidSlot& slot);
    mutable std::mutex mutex_;
    std::optional<pid_t> pid_;
};

// Kills the process tree whose leader is in the slot and empties the slot: the leader's group
// (the leader started with setsid, so its group id is its pid), and every descendant found in
// /proc through parent links while the leader still exists, also those that left the group.
// The processes found are stopped first so they cannot fork away, and the search repeats a
// bounded number of times for late forks. A process orphaned before the kill (double fork plus
// setsid) is out of reach. Blocks for the /proc walk only; never waits for the deaths.
void kill_process_tree(PidSlot& slot);

// Starts a child with stdin, stdout and stderr all on /dev/null, in a session of its own, and
// waits for it on the calling thread (a detached helper's job). Its status is not reported.
Result<void> run_quietly(const ProcessSpec& spec);

// One started child. Destroying it while the child has not been reaped kills its tree and reaps
// it, so no zombie is left behind. Not thread-safe; its pid slot is.
class ChildProcess {
public:
    // Starts the child. The error's message is the system's text for the failure (the caller
    // words it); nothing is left running on failure.
    static Result<std::unique_ptr<ChildProcess>> start(const ProcessSpec& spec);

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::shared_ptr<PidSlot>& slot() const { return slot_; }

    // Descriptors handed over to the caller (each once; -1 afterwards).
    int release_stdout() { return std::exchange(stdout_fd_, -1); }
    int release_stderr() { return std::exchange(stderr_fd_, -1); }
    int release_pidfd() { return std::exchange(pidfd_, -1); }

    // True once the child has ended (it is not reaped by this).
    bool has_exited() const;

    // Reaps an ended child: empties the pid slot first, then collects the status. The exit
    // code, 128 + the signal for a child killed by a signal, or -1 when the status cannot be
    // read. Blocks when the child is still running.
    int reap();

    bool reaped() const { return reaped_; }

private:
    ChildProcess() = default;

    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    int pidfd_ = -1;
    bool reaped_ = false;
    std::shared_ptr<PidSlot> slot_;
};

}  // namespace kavra::agent::shell
