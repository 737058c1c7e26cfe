#pragma once

#include "core/result.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The one way the program starts another program. Every child starts in a session of its own
// (so it leads a process group and has no controlling terminal: a password prompt fails instead
// of hanging), with stdin on /dev/null or a pipe, stdout and stderr on pipes, default signal
// dispositions and an empty signal mask; every descriptor of ours is close-on-exec. The start
// goes through posix_spawn, never through fork plus exec in this multi-threaded program.
namespace kavra::process {

// Where the child's standard input comes from.
enum class Input {
    null_device,  // /dev/null: a read sees the end at once
    pipe,         // a pipe whose write end the caller takes with `release_stdin`
};

// Resource limits set on the child (soft and hard alike, except CPU time, whose hard limit is a
// second later so the soft one's SIGXCPU comes first). They are applied right after the start,
// before `start` returns: a caller that gives the child its work only afterwards (through the
// input pipe) has the child limited for all of it.
struct ResourceLimits {
    std::optional<std::uint64_t> cpu_seconds;
    std::optional<std::uint64_t> address_space_bytes;
};

// What to start: a program with its arguments (never through a shell of ours), an optional
// working folder and additions to the inherited environment (an addition replaces an inherited
// variable of the same name).
struct ProcessSpec {
    // Path of the program, or a bare name looked up in the absolute folders of PATH (never in
    // the working folder, which an empty or relative entry would name).
    std::string program;
    std::vector<std::string> args;  // arguments after the program name
    std::optional<std::filesystem::path> cwd;
    std::vector<std::pair<std::string, std::string>> env;
    Input input = Input::null_device;
    // Standard output and error on /dev/null instead of pipes: for a long-lived child whose
    // chatter nobody reads (a full pipe would stall it).
    bool discard_output = false;
    // The child gets SIGKILL when the thread that started it ends (the whole program, for a
    // thread that lives as long as the program), so a crash leaves no orphan behind. Set
    // through util-linux's `setpriv --pdeathsig`, which execs the program in the same process,
    // since posix_spawn has no hook for it.
    bool die_with_parent = false;
    // A program the user keeps after this one exits (an editor, a screenshot tool): left out of
    // the record of children that the exit and the next start end (core/child_process_record).
    bool outlives_program = false;
    ResourceLimits limits;
    // Descriptors the child gets as 3, 4, … in this order, besides the standard three (a
    // browser's DevTools pipe). The caller keeps its own, close-on-exec copies and closes them
    // once the child has started.
    std::vector<int> passed_fds;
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
// Thread-safe.
void kill_process_tree(PidSlot& slot);

// Why `spec` cannot be started as written: the system reads the program, each argument, the
// working folder and each environment entry only up to a NUL byte, so a value holding one would
// start another program, with other arguments or in another folder than the one asked for. An
// ErrorCode::invalid_argument error with a Russian text and the detail "start"; none when every
// text is clean. `ChildProcess::start` and `run_quietly` refuse such a spec with it.
std::optional<Error> nul_in_spec(const ProcessSpec& spec);

// The refusal above for a start that has no ProcessSpec (a terminal's): `where` names the
// text that held the NUL ("аргументе", "рабочей папке", …).
Error nul_start_error(std::string_view where);

// Starts a child with stdin, stdout and stderr all on /dev/null, in a session of its own, and
// waits for it on the calling thread (a detached helper's job). Its status is not reported.
// It is not recorded among the children the exit ends: the remote kill it runs at exit must
// finish after this program. Fails as `ChildProcess::start` does.
Result<void> run_quietly(const ProcessSpec& spec);

// One started child. Destroying it while the child has not been reaped kills its tree and hands
// the reaping to a thread of its own, so no zombie is left behind and the destroying thread (a
// runtime thread, often) never waits for a death. Not thread-safe; its pid slot is.
class ChildProcess {
public:
    // Starts the child. Fails with the system's text for the failure (the caller words it) and
    // the detail "start": ErrorCode::not_found when the program does not exist (not in PATH,
    // for a bare name), ErrorCode::io for every other failure (not executable, a missing working
    // folder, no descriptors left), ErrorCode::invalid_argument for a text holding a NUL
    // (`nul_in_spec`). Nothing is left running on failure.
    static Result<std::unique_ptr<ChildProcess>> start(const ProcessSpec& spec);

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::shared_ptr<PidSlot>& slot() const { return slot_; }

    // Descriptors handed over to the caller (each once; -1 afterwards). stdin is -1 unless the
    // spec asked for a pipe.
    int release_stdin() { return std::exchange(stdin_fd_, -1); }
    int release_stdout() { return std::exchange(stdout_fd_, -1); }
    int release_stderr() { return std::exchange(stderr_fd_, -1); }
    // Readable once the child has ended.
    int release_pidfd() { return std::exchange(pidfd_, -1); }

    // True once the child has ended (it is not reaped by this).
    bool has_exited() const;

    // Reaps an ended child: empties the pid slot first, then collects the status. The exit
    // code, 128 + the signal for a child killed by a signal, or -1 when the status cannot be
    // read. Blocks when the child is still running: call it once `has_exited` is true (or the
    // pidfd is readable).
    int reap();

    bool reaped() const { return reaped_; }

private:
    ChildProcess() = default;

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    int pidfd_ = -1;
    bool reaped_ = false;
    std::shared_ptr<PidSlot> slot_;
};

}  // namespace kavra::process
