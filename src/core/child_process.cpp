#include "core/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/child_process_record.hpp"
#include "core/own_environment.hpp"
#include "core/process_table.hpp"
#include "core/program_lookup.hpp"
#include "core/text.hpp"


namespace kavra::process {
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

// Members of `group` and descendants of any process in `roots`, in the table.
std::set<pid_t> tree_members(const std::vector<ProcessEntry>& table, pid_t group, const std::set<pid_t>& roots)
{
    std::set<pid_t> found;
    for (const ProcessEntry& entry : table)
        if (entry.group == group)
            found.insert(entry.pid);
    std::set<pid_t> parents = roots;
    parents.insert(found.begin(), found.end());
    bool grew = true;
    while (grew) {
        grew = false;
        for (const ProcessEntry& entry : table) {
            if (parents.count(entry.parent) && !parents.count(entry.pid)) {
                parents.insert(entry.pid);
                found.insert(entry.pid);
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
        const auto members = tree_members(running_processes(), leader, roots);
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

// util-linux is part of every Debian system.
constexpr std::string_view setpriv_path = "/usr/bin/setpriv";

// argv and envp for posix_spawn, owning their text.
struct SpawnText {
    std::vector<std::string> arg_text;
    std::vector<std::string> env_text;
    std::vector<char*> argv;
    std::vector<char*> envp;

    // The file that is executed: setpriv, or the program's file.
    std::string file;

    SpawnText(const ProcessSpec& spec, const std::string& program_file)
    {
        // The inherited environment with the additions replacing variables of the same name.
        for (std::string& item : environment_for_children()) {
            const std::string_view name = std::string_view(item).substr(0, item.find('='));
            bool replaced = false;
            for (const auto& [key, value] : spec.env)
                replaced = replaced || key == name;
            if (!replaced)
                env_text.push_back(std::move(item));
        }
        for (const auto& [key, value] : spec.env)
            env_text.push_back(key + "=" + value);
        for (auto& item : env_text)
            envp.push_back(item.data());
        envp.push_back(nullptr);

        if (spec.die_with_parent) {
            file = setpriv_path;
            arg_text.insert(arg_text.end(), {std::string(setpriv_path), "--pdeathsig", "KILL", "--", program_file});
        } else {
            file = program_file;
            arg_text.push_back(spec.program);
        }
        arg_text.insert(arg_text.end(), spec.args.begin(), spec.args.end());
        for (auto& item : arg_text)
            argv.push_back(item.data());
        argv.push_back(nullptr);
    }
};

// A start failure in the words of the contract: only a missing program is `not_found`, since
// callers turn that one into "… не установлен".
Error start_error(int error_number, ErrorCode code = ErrorCode::io)
{
    return Error{code, system_text(error_number), "start"};
}

// The file to execute for the spec's program: a program named with a '/' as it is (a relative
// one from the working folder, as the caller wrote it); a bare name found in PATH's absolute
// folders only, since the C library's own search would take an empty or relative entry from
// the child's working folder.
std::optional<std::string> program_file(const ProcessSpec& spec)
{
    if (spec.program.find('/') != std::string::npos)
        return spec.program;
    auto found = find_program_on_path(spec.program);
    if (!found)
        return std::nullopt;
    return found->string();
}

// The descriptors the child gets: -1 puts /dev/null there (for stdout, stderr and stdin alike).
struct ChildStreams {
    int in = -1;
    int out = -1;
    int err = -1;
};

// Spawns in a new session with default signal handling. The working folder is opened here, so
// its failure is told apart from the program's: inside the spawn both would be ENOENT.
Result<pid_t> spawn_child(const ProcessSpec& spec, ChildStreams streams)
{
    if (auto refused = nul_in_spec(spec))
        return std::move(*refused);
    const auto file = program_file(spec);
    if (!file)
        return start_error(ENOENT, ErrorCode::not_found);
    int folder_fd = -1;
    if (spec.cwd) {
        folder_fd = ::open(spec.cwd->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder_fd < 0)
            return start_error(errno);
    }
    // Each passed descriptor is copied above every target number first, so no move onto 3, 4, …
    // overwrites a descriptor that a later move (or the folder change) still reads.
    const int first_free = 3 + static_cast<int>(spec.passed_fds.size());
    std::vector<int> passed;
    for (const int fd : spec.passed_fds) {
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, first_free);
        if (copy < 0) {
            const int err = errno;
            for (int& made : passed)
                close_fd(made);
            if (folder_fd >= 0)
                ::close(folder_fd);
            return start_error(err);
        }
        passed.push_back(copy);
    }
    SpawnText text(spec, *file);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    if (streams.in >= 0)
        ::posix_spawn_file_actions_adddup2(&actions, streams.in, 0);
    else
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (streams.out >= 0)
        ::posix_spawn_file_actions_adddup2(&actions, streams.out, 1);
    else
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (streams.err >= 0)
        ::posix_spawn_file_actions_adddup2(&actions, streams.err, 2);
    else
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (folder_fd >= 0)
        ::posix_spawn_file_actions_addfchdir_np(&actions, folder_fd);
    for (std::size_t i = 0; i < passed.size(); ++i)
        ::posix_spawn_file_actions_adddup2(&actions, passed[i], 3 + static_cast<int>(i));
    // Nothing else crosses into the child: a descriptor some library opened without O_CLOEXEC
    // (Asio's sockets and acceptors are such) would keep a connection or a listening port of
    // the program open for as long as the child lives.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, first_free);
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
    // The C library reports a failed exec as the spawn's own error, so nothing runs on failure.
    const int spawned = ::posix_spawn(&pid, text.file.c_str(), &actions, &attr, text.argv.data(), text.envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (folder_fd >= 0)
        ::close(folder_fd);
    for (int& made : passed)
        close_fd(made);
    if (spawned != 0)
        return start_error(spawned, spawned == ENOENT ? ErrorCode::not_found : ErrorCode::io);
    return pid;
}

// Waits for a killed child on a thread of its own: its death usually follows the SIGKILL at
// once, but not always (a process stuck in the kernel, a zombie that its tracer still holds),
// and the thread that dropped the child must not wait for that.
void reap_off_thread(pid_t pid)
{
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
        return;
    try {
        std::thread([pid] {
            int ended = 0;
            while (::waitpid(pid, &ended, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: waiting here is better than leaving a zombie for good.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// Sets the requested limits on a started child; errno of the first refusal, or 0.
int apply_limits(pid_t pid, const ResourceLimits& limits)
{
    if (limits.cpu_seconds) {
        const rlimit cpu{static_cast<rlim_t>(*limits.cpu_seconds), static_cast<rlim_t>(*limits.cpu_seconds + 1)};
        if (::prlimit(pid, RLIMIT_CPU, &cpu, nullptr) != 0)
            return errno;
    }
    if (limits.address_space_bytes) {
        const rlimit space{static_cast<rlim_t>(*limits.address_space_bytes),
                           static_cast<rlim_t>(*limits.address_space_bytes)};
        if (::prlimit(pid, RLIMIT_AS, &space, nullptr) != 0)
            return errno;
    }
    return 0;
}

void close_pipe(int (&fds)[2])
{
    close_fd(fds[0]);
    close_fd(fds[1]);
}

}  // namespace

Error nul_start_error(std::string_view where)
{
    return Error{ErrorCode::invalid_argument, "программа не запущена: нулевой символ в " + std::string(where), "start"};
}

std::optional<Error> nul_in_spec(const ProcessSpec& spec)
{
    if (text::holds_nul(spec.program))
        return nul_start_error("имени программы");
    for (const auto& arg : spec.args)
        if (text::holds_nul(arg))
            return nul_start_error("аргументе");
    if (spec.cwd && text::holds_nul(spec.cwd->native()))
        return nul_start_error("рабочей папке");
    for (const auto& [name, value] : spec.env)
        if (text::holds_nul(name) || text::holds_nul(value))
            return nul_start_error("окружении");
    return std::nullopt;
}

Result<void> run_quietly(const ProcessSpec& spec)
{
    auto spawned = spawn_child(spec, {});
    if (!spawned)
        return spawned.error();
    int status = 0;
    while (::waitpid(*spawned, &status, 0) < 0 && errno == EINTR) {
    }
    return {};
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const ProcessSpec& spec)
{
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if ((spec.input == Input::pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) || ::pipe2(out_pipe, O_CLOEXEC) != 0
        || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int err = errno;
        close_pipe(in_pipe);
        close_pipe(out_pipe);
        close_pipe(err_pipe);
        return start_error(err);
    }

    ChildStreams streams{in_pipe[0], out_pipe[1], err_pipe[1]};
    if (spec.discard_output)
        streams.out = streams.err = -1;
    auto spawned = spawn_child(spec, streams);
    // The child holds its own copies now; ours of its ends would keep the pipes open.
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    if (!spawned) {
        close_pipe(in_pipe);
        close_pipe(out_pipe);
        close_pipe(err_pipe);
        return spawned.error();
    }
    const pid_t pid = *spawned;
    if (!spec.outlives_program)
        record_child(pid);

    std::unique_ptr<ChildProcess> child(new ChildProcess());
    child->pid_ = pid;
    child->stdin_fd_ = in_pipe[1];
    child->stdout_fd_ = out_pipe[0];
    child->stderr_fd_ = err_pipe[0];
    child->slot_ = std::make_shared<PidSlot>(pid);
    // The child is ours and not reaped, so its pid cannot have been reused yet.
    // Through syscall(): the C library of Debian 12 declares pidfd_open without C linkage.
    child->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (child->pidfd_ < 0)
        return start_error(errno);  // the destructor kills the child and has it reaped
    if (const int refused = apply_limits(pid, spec.limits); refused != 0)
        return start_error(refused);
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
    forget_child(pid_);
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
        // The slot is empty now, so nothing signals this pid again once it is reaped.
        forget_child(pid_);
        reap_off_thread(pid_);
    }
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
    close_fd(pidfd_);
}

}  // namespace kavra::process
