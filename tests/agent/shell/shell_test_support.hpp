#pragma once

#include "core/runtime.hpp"
#include "core/timing.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Helpers of the shell tests: a runtime, short timings, and looks at /proc.
namespace kavra::agent::shell::test {

// Shortened drain so that a daemon left behind costs the test a fraction of a second.
inline Timing short_timing()
{
    Timing timing;
    timing.shell_drain_gap = std::chrono::milliseconds(300);
    timing.shell_drain_bound = std::chrono::milliseconds(700);
    return timing;
}

// Runs a coroutine on the runtime and waits for its value.
template<typename Awaitable>
auto run_on(Runtime& runtime, Awaitable awaitable)
{
    return boost::asio::co_spawn(runtime.executor(), std::move(awaitable), boost::asio::use_future).get();
}

// The state letter of a process, or 0 when it is gone.
inline char process_state(pid_t pid, pid_t* parent = nullptr)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return 0;
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    long ppid = 0;
    fields >> state >> ppid;
    if (parent)
        *parent = static_cast<pid_t>(ppid);
    return state;
}

// Gone, or a zombie that is not ours to reap (an orphan waits for the system's reaper).
inline bool is_dead(pid_t pid)
{
    pid_t parent = 0;
    const char state = process_state(pid, &parent);
    return state == 0 || ((state == 'Z' || state == 'X') && parent != ::getpid());
}

// Whether `done` comes true while another thread or the kernel finishes what was started (a
// death after SIGKILL, the reap on the process layer's own thread). Bounded only so that a fault
// ends the test instead of hanging it.
template<typename Done>
bool eventually(Done done)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        ::sched_yield();
    }
    return true;
}

// After a SIGKILL was sent: dead once the kernel has run the target's exit (and, for a child of
// ours, once it was reaped).
inline bool killed(pid_t pid)
{
    return eventually([pid] { return is_dead(pid); });
}

// Zombies whose parent is this test program, as they are now.
inline std::vector<pid_t> zombies_now()
{
    std::vector<pid_t> found;
    DIR* dir = ::opendir("/proc");
    while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t parent = 0;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (process_state(pid, &parent) == 'Z' && parent == ::getpid())
            found.push_back(pid);
    }
    if (dir)
        ::closedir(dir);
    return found;
}

// Zombies whose parent is this test program, that are still there once the reaps already
// handed to the process layer's thread had their chance.
inline std::vector<pid_t> own_zombies()
{
    eventually([] { return zombies_now().empty(); });
    return zombies_now();
}

inline std::size_t open_descriptor_count()
{
    std::size_t count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dir && ::readdir(dir))
        ++count;
    if (dir)
        ::closedir(dir);
    return count;
}

// Numbers printed one per line.
inline std::vector<pid_t> pids_in(const std::string& text)
{
    std::vector<pid_t> pids;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
            pids.push_back(static_cast<pid_t>(std::stol(line)));
    return pids;
}

}  // namespace kavra::agent::shell::test

#include "workspace/remote/remote_runner.hpp"

#include <mutex>

namespace kavra::agent::shell::test {

// A "remote" target on this machine: the text runs with `setsid -w /bin/sh -c`, so the far
// side's shell leads a session of its own (as a remote shell would) while the local runner waits
// for it and reports its exit code. HOME points at `home`, so the login shells of the wrapper
// read no profile of this machine. Records every command text it was given.
class WaitingShRunner final : public workspace::RemoteRunner {
public:
    explicit WaitingShRunner(std::string home)
        : home_(std::move(home))
    {
    }

    boost::asio::awaitable<Result<workspace::RemoteOutput>> run_remote(const workspace::RemoteTarget&, std::string,
                                                                       std::optional<std::string>,
                                                                       std::optional<std::chrono::milliseconds>,
                                                                       std::optional<std::size_t>) override
    {
        co_return Error("not used here");
    }
    boost::asio::awaitable<Result<workspace::RemoteFolderFacts>> probe_remote_folder(const workspace::RemotePath&) override
    {
        co_return Error("not used here");
    }
    workspace::CommandLine remote_std_command(const workspace::RemoteTarget&, std::string_view command) override
    {
        std::lock_guard lock(mutex_);
        commands_.emplace_back(command);
        return workspace::CommandLine{"env", {"HOME=" + home_, "setsid", "-w", "/bin/sh", "-c", std::string(command)}};
    }
    std::vector<std::string> commands() const
    {
        std::lock_guard lock(mutex_);
        return commands_;
    }

private:
    std::string home_;
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
};

}  // namespace kavra::agent::shell::test
