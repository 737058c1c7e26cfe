#include "agent/tools/shell/child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <system_error>

extern char** environ;

namespace kavra::agent::shell {
namespace {

// Rounds of the /proc search: each round stops what it finds, so a round that finds nothing
// new ends the search; the bound guards against a fork storm outrunning us.
constexpr int tree_search_rounds = 8;

void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

struct ProcEntry {
    pid_t parent = 0;
    pid_t group = 0;
};

// Parent and process group of every process, from /proc/<pid>/stat. The command name in
// parentheses may hold anything, so the fields are read after the last ')'.
std::map<pid_t, ProcEntry> scan_proc()
{
    std::map<pid_t, ProcEntry> table;
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return table;
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        const std::string path = "/proc/" + std::string(name) + "/stat";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char buffer[1024];
        const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
        ::close(fd);
        if (got <= 0)
            continue;
        const std::string_view stat(buffer, static_cast<std::size_t>(got));
        const std::size_t close_paren = stat.rfind(')');
        if (close_paren == std::string_view::npos)
            continue;
        // After ") ": state, ppid, pgrp.
        char state = 0;
        long parent = 0;
        long group = 0;
        const std::string fields(stat.substr(close_paren + 1));
        if (std::sscanf(fields.c_str(), " %c %ld %ld", &state, &parent, &group) != 3)
            continue;
        if (state == 'Z' || state == 'X')
            continue;
        table[static_cast<pid_t>(std::stol(std::string(name)))] = {static_cast<pid_t>(parent),
                                                                   static_cast<pid_t>(group)};
    }
    ::closedir(dir);
    return table;
}

// Members of `group` and descendants of any process in `roots`, in the table.
std::set<pid_t> tree_members(const std::map<pid_t, ProcEntry>& table, pid_t group, const std::set<pid_t>& roots)
{
    std::set<pid_t> found;
    for (const auto& [pid, entry] : table)
        if (entry.group == group)
            found.insert(pid);
    std::set<pid_t> parents = roots;
    parents.insert(found.begin(), found.end());
    bool grew = true;
    while (grew) {
        grew = false;
        for (const auto& [pid, entry] : table) {
            if (parents.count(entry.parent) && !parents.count(pid)) {
                parents.insert(pid);
                found.insert(pid);
                grew = true;
            }
        }
    }
    return found;
}

}  // namespace

bool PidSlot::empty() const
{
    std::lock_guard lock(mutex_);
    return !pid_.has_value();
}

void PidSlot::clear()
{
    std::lock_guard lock(mutex_);
    pid_.reset();
}

void kill_process_tree(PidSlot& slot)
{
    // The lock is held through the signalling: the owner empties the slot under the same lock
    // before it reaps, so the leader's pid and group are still ours while we signal them.
    std::lock_guard lock(slot.mutex_);
    if (!slot.pid_)
        return;
    const pid_t leader = *slot.pid_;
    slot.pid_.reset();

    // Freeze first: a stopped process cannot fork, so what the search finds stays complete.
    ::kill(-leader, SIGSTOP);
    std::set<pid_t> stopped;
    std::set<pid_t> roots{leader};
    for (int round = 0; round < tree_search_rounds; ++round) {
        const auto members = tree_members(scan_proc(), leader, roots);
        bool fresh = false;
        for (pid_t pid : members) {
            if (stopped.insert(pid).second) {
                ::kill(pid, SIGSTOP);
                roots.insert(pid);
                fresh = true;
            }
        }
        if (!fresh)
            break;
    }
    ::kill(-leader, SIGKILL);
    for (pid_t pid : stopped)
        ::kill(pid, SIGKILL);
    ::kill(leader, SIGKILL);
}

namespace {

// argv and envp for posix_spawn, owning their text.
struct SpawnText {
    std::vector<std::string> arg_text;
    std::vector<std::string> env_text;
    std::vector<char*> argv;
    std::vector<char*> envp;

    explicit SpawnText(const ProcessSpec& spec)
    {
        // The inherited environment with the additions replacing variables of the same name.
        for (char** entry = environ; entry && *entry; ++entry) {
            const std::string_view item = *entry;
            const std::string_view name = item.substr(0, item.find('='));
            bool replaced = false;
            for (const auto& [key, value] : spec.env)
                replaced = replaced || key == name;
            if (!replaced)
                env_text.emplace_back(item);
        }
        for (const auto& [key, value] : spec.env)
            env_text.push_back(key + "=" + value);
        for (auto& item : env_text)
            envp.push_back(item.data());
        envp.push_back(nullptr);

        arg_text.push_back(spec.program);
        arg_text.insert(arg_text.end(), spec.args.begin(), spec.args.end());
        for (auto& item : arg_text)
            argv.push_back(item.data());
        argv.push_back(nullptr);
    }
};

// Spawns with stdin on /dev/null, stdout and stderr on the given descriptors (or /dev/null for
// -1), in a new session with default signal handling. `error` is the errno of a failure.
struct Spawned {
    pid_t pid = -1;
    int error = 0;
};

Spawned spawn_child(const ProcessSpec& spec, int out_fd, int err_fd)
{
    SpawnText text(spec);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0)
        ::posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    else
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (err_fd >= 0)
        ::posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    else
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (spec.cwd)
        ::posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());
    // The program ignores SIGPIPE and an ignored signal survives exec, so every signal goes back
    // to its default; the mask is emptied for the same reason.
    sigset_t all_signals;
    sigset_t no_signals;
    ::sigfillset(&all_signals);
    ::sigemptyset(&no_signals);
    ::posix_spawnattr_setsigdefault(&attr, &all_signals);
    ::posix_spawnattr_setsigmask(&attr, &no_signals);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    // A bare program name (the remote runners' "ssh", "docker") is looked up in PATH.
    const int spawned = ::posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, text.argv.data(),
                                      text.envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (spawned != 0)
        return {-1, spawned};
    return {pid, 0};
}

}  // namespace

Result<void> run_quietly(const ProcessSpec& spec)
{
    const Spawned spawned = spawn_child(spec, -1, -1);
    if (spawned.error)
        return Error{ErrorCode::io, system_text(spawned.error)};
    const pid_t pid = spawned.pid;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {};
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const ProcessSpec& spec)
{
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return Error{ErrorCode::io, system_text(errno)};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return Error{ErrorCode::io, system_text(err)};
    }

    const Spawned spawned = spawn_child(spec, out_pipe[1], err_pipe[1]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawned.error) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return Error{ErrorCode::io, system_text(spawned.error)};
    }
    const pid_t pid = spawned.pid;

    std::unique_ptr<ChildProcess> child(new ChildProcess());
    child->pid_ = pid;
    child->stdout_fd_ = out_pipe[0];
    child->stderr_fd_ = err_pipe[0];
    child->slot_ = std::make_shared<PidSlot>(pid);
    // The child is ours and not reaped, so its pid cannot have been reused yet.
    // Through syscall(): the C library of Debian 12 declares pidfd_open without C linkage.
    child->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (child->pidfd_ < 0) {
        const int err = errno;
        return Error{ErrorCode::io, system_text(err)};  // the destructor kills and reaps the child
    }
    return child;
}

bool ChildProcess::has_exited() const
{
    if (reaped_)
        return true;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return true;  // nothing to wait for: treat as ended so the caller reaps and moves on
    return info.si_pid != 0;
}

int ChildProcess::reap()
{
    if (reaped_)
        return -1;
    slot_->clear();
    int status = 0;
    pid_t got = -1;
    do {
        got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    reaped_ = true;
    if (got != pid_)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

ChildProcess::~ChildProcess()
{
    if (!reaped_ && pid_ > 0) {
        kill_process_tree(*slot_);
        reap();
    }
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
    close_fd(pidfd_);
}

}  // namespace kavra::agent::shell
