#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>

#include "core/child_process.hpp"
#include "core/child_process_record.hpp"
#include "core/file_descriptor.hpp"
#include "core/process_table.hpp"
#include "core/text.hpp"

namespace kavra::platform {

namespace {

constexpr std::uint16_t pty_min_rows = 2;
constexpr std::uint16_t pty_min_cols = 10;

Error pty_error(int error_number, const char* stage)
{
    return Error{ErrorCode::io, system_text(error_number), stage};
}

Result<void> set_pty_size(int fd, PtySize size)
{
    const PtySize clamped = clamp_pty_size(size);
    winsize cells{};
    cells.ws_row = clamped.rows;
    cells.ws_col = clamped.cols;
    if (::ioctl(fd, TIOCSWINSZ, &cells) != 0)
        return Error{ErrorCode::io, system_text(errno)};
    return {};
}

// The process groups of the processes whose session is `session`.
std::set<pid_t> session_groups(pid_t session)
{
    std::set<pid_t> groups;
    for (const process::ProcessEntry& entry : process::running_processes())
        if (entry.session == session && entry.group > 0)
            groups.insert(entry.group);
    return groups;
}

// Builds argv and envp before the start, so the spawn itself allocates nothing of ours.
struct PtySpawnText {
    std::vector<std::string> arg_text;
    std::vector<std::string> env_text;
    std::vector<char*> argv;
    std::vector<char*> envp;

    explicit PtySpawnText(const PtyProgram& program)
        : env_text(program.env)
    {
        arg_text.push_back(program.program);
        arg_text.insert(arg_text.end(), program.args.begin(), program.args.end());
        for (auto& item : arg_text)
            argv.push_back(item.data());
        argv.push_back(nullptr);
        for (auto& item : env_text)
            envp.push_back(item.data());
        envp.push_back(nullptr);
    }
};

// Starts the program on the slave named `slave`. The child becomes a session leader first and
// then opens the slave without O_NOCTTY, which makes it the session's controlling terminal; the
// C library does all of it between its clone and the exec with async-signal-safe calls only, and
// reports a failed exec as the spawn's own error, so nothing runs on failure.
// The program, its arguments, folder or environment holding a NUL would reach the system cut
// at that byte: the terminal would start something other than what was asked.
std::optional<Error> nul_in_program(const PtyProgram& program)
{
    if (text::holds_nul(program.program))
        return process::nul_start_error("имени программы");
    for (const auto& arg : program.args)
        if (text::holds_nul(arg))
            return process::nul_start_error("аргументе");
    if (text::holds_nul(program.cwd.native()))
        return process::nul_start_error("рабочей папке");
    for (const auto& entry : program.env)
        if (text::holds_nul(entry))
            return process::nul_start_error("окружении");
    return std::nullopt;
}

Result<pid_t> spawn_on_slave(const PtyProgram& program, const char* slave)
{
    if (auto refused = nul_in_program(program))
        return std::move(*refused);
    FileDescriptor folder(::open(program.cwd.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.is_open())
        return pty_error(errno, "start");
    PtySpawnText text(program);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    // The folder first: the closing of every other descriptor below would take it away.
    ::posix_spawn_file_actions_addfchdir_np(&actions, folder.get());
    ::posix_spawn_file_actions_addopen(&actions, 0, slave, O_RDWR, 0);
    ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
    ::posix_spawn_file_actions_adddup2(&actions, 0, 2);
    // Ours are all close-on-exec, but a library's descriptor need not be.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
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
    const int spawned = ::posix_spawnp(&pid, program.program.c_str(), &actions, &attr, text.argv.data(),
                                      text.envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (spawned != 0)
        return pty_error(spawned, "start");
    return pid;
}

}  // namespace

PtySize clamp_pty_size(PtySize size)
{
    return {std::max(size.cols, pty_min_cols), std::max(size.rows, pty_min_rows)};
}

PtyMaster::PtyMaster(int fd)
    : fd_(fd)
{
}

PtyMaster::~PtyMaster()
{
    if (fd_ >= 0)
        ::close(fd_);
}

PtyRead PtyMaster::read(char* buffer, std::size_t size)
{
    while (true) {
        const ssize_t got = ::read(fd_, buffer, size);
        if (got > 0)
            return {PtyRead::Kind::data, static_cast<std::size_t>(got)};
        if (got == 0)
            return {PtyRead::Kind::end, 0};
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return {PtyRead::Kind::would_block, 0};
        // EIO: every descriptor of the slave side is closed.
        return {PtyRead::Kind::end, 0};
    }
}

Result<std::size_t> PtyMaster::write(std::string_view bytes)
{
    while (true) {
        const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
        if (put >= 0)
            return static_cast<std::size_t>(put);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return std::size_t{0};
        // EIO: the slave side is gone, so the input has nobody to go to.
        return Error{ErrorCode::io, system_text(errno), errno == EIO ? "hung up" : ""};
    }
}

Result<void> PtyMaster::resize(PtySize size)
{
    return set_pty_size(fd_, size);
}

PtyChild::PtyChild(pid_t pid, int pidfd)
    : pid_(pid)
    , pidfd_(pidfd)
{
}

PtyChild::~PtyChild()
{
    if (!reaped_) {
        signal(SIGKILL);
        reap();
    }
    if (pidfd_ >= 0)
        ::close(pidfd_);
}

bool PtyChild::has_ended() const
{
    return wait_for_end(std::chrono::milliseconds(0));
}

bool PtyChild::wait_for_end(std::chrono::milliseconds limit) const
{
    if (reaped_)
        return true;
    pollfd watch{pidfd_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int ready = ::poll(&watch, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

std::optional<int> PtyChild::exit_code() const
{
    if (reaped_)
        return std::nullopt;
    siginfo_t info{};
    // WNOWAIT leaves the zombie: the pid and the session id stay ours until `reap`.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
        return std::nullopt;
    if (info.si_code == CLD_EXITED)
        return info.si_status;
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
        return 128 + info.si_status;
    return std::nullopt;
}

void PtyChild::signal(int number) const
{
    if (reaped_ || pidfd_ < 0)
        return;
    ::syscall(SYS_pidfd_send_signal, pidfd_, number, nullptr, 0);
}

void PtyChild::hang_up_session() const
{
    if (reaped_)
        return;
    // The session id is the leader's pid, which the unreaped leader keeps from reuse.
    for (const pid_t group : session_groups(pid_)) {
        ::kill(-group, SIGHUP);
        ::kill(-group, SIGCONT);
    }
    signal(SIGHUP);
    signal(SIGCONT);
}

void PtyChild::reap()
{
    if (reaped_)
        return;
    process::forget_child(pid_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

Result<PtySession> start_in_pty(const PtyProgram& program, PtySize size)
{
    // By hand rather than forkpty: the C library's forkpty opens the master without
    // close-on-exec, and a git or ssh started by another thread at that moment would keep it
    // open, so the terminal would never see its end.
    const int master_fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_fd < 0)
        return pty_error(errno, "open");
    // Owns the descriptor from here on, so every failure below closes it.
    auto master = std::make_shared<PtyMaster>(master_fd);
    if (::grantpt(master_fd) != 0 || ::unlockpt(master_fd) != 0)
        return pty_error(errno, "open");
    char slave[128];
    if (const int failed = ::ptsname_r(master_fd, slave, sizeof slave); failed != 0)
        return pty_error(failed, "open");
    if (auto sized = set_pty_size(master_fd, size); !sized)
        return Error{ErrorCode::io, sized.error().message, "open"};
    const int flags = ::fcntl(master_fd, F_GETFL);
    if (flags < 0 || ::fcntl(master_fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return pty_error(errno, "open");

    auto pid = spawn_on_slave(program, slave);
    if (!pid)
        return pid.error();
    // Through syscall(): the C library of Debian 12 declares pidfd_open without C linkage. The
    // child is ours and not reaped, so its pid cannot have been reused yet. A pidfd is
    // close-on-exec from its birth.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
    if (pidfd < 0) {
        const int failed = errno;
        ::kill(*pid, SIGKILL);
        int status = 0;
        while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
        }
        return pty_error(failed, "start");
    }
    // Recorded, so a start after this program was killed ends the terminal's session if its
    // hang-up did not.
    process::record_child(*pid);
    PtySession session;
    session.master = std::move(master);
    session.child = std::make_unique<PtyChild>(*pid, pidfd);
    return session;
}

}  // namespace kavra::platform
