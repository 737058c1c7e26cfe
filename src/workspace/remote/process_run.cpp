#include "workspace/remote/process_run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace kavra::workspace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

struct Pipe {
    int read = -1;
    int write = -1;
    bool open() { int fds[2]; if (::pipe2(fds, O_CLOEXEC) != 0) return false; read = fds[0]; write = fds[1]; return true; }
    void close_both()
    {
        if (read >= 0)
            ::close(read);
        if (write >= 0)
            ::close(write);
        read = write = -1;
    }
};

// Reaps the child on every way out, killing its group first when it still runs.
struct Child {
    pid_t pid = -1;
    bool reaped = false;
    int status = 0;
    ~Child()
    {
        if (pid > 0 && !reaped) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
};

asio::awaitable<void> read_all(asio::posix::stream_descriptor& stream, std::string& out)
{
    char buffer[16384];
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        out.append(buffer, n);
        if (ec)
            co_return;
    }
}

asio::awaitable<void> write_all(std::optional<asio::posix::stream_descriptor>& stream, const std::string& bytes)
{
    if (!stream)
        co_return;
    // A command that does not read its input still succeeds: write errors are ignored.
    (void)co_await asio::async_write(*stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    error_code ignored;
    stream->close(ignored);
}

}  // namespace

asio::awaitable<Result<ProcessOutput>> run_process(CommandLine line, std::optional<std::string> input,
                                                   std::optional<std::chrono::milliseconds> limit,
                                                   std::optional<std::filesystem::path> folder)
{
    // A child that exits without reading its input must not take the whole program down with
    // SIGPIPE; the program ignores it anyway, this makes sure before the first write.
    static const bool sigpipe_ignored = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)sigpipe_ignored;
    auto executor = co_await asio::this_coro::executor;
    Pipe in, out, err;
    if ((input && !in.open()) || !out.open() || !err.open()) {
        int e = errno;
        in.close_both();
        out.close_both();
        err.close_both();
        co_return Error(ErrorCode::io, system_text(e), "start");
    }
    std::vector<std::string> args;
    args.push_back(line.program);
    args.insert(args.end(), line.args.begin(), line.args.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string cwd = folder ? folder->string() : std::string();

    // A pipe whose write end closes on a successful exec reports a failed exec's errno.
    Pipe exec_report;
    if (!exec_report.open()) {
        int e = errno;
        in.close_both();
        out.close_both();
        err.close_both();
        co_return Error(ErrorCode::io, system_text(e), "start");
    }
    Child child;
    child.pid = ::fork();
    if (child.pid == 0) {
        ::setpgid(0, 0);
        int null_fd = input ? -1 : ::open("/dev/null", O_RDONLY);
        ::dup2(input ? in.read : null_fd, 0);
        ::dup2(out.write, 1);
        ::dup2(err.write, 2);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            int e = errno;
            (void)!::write(exec_report.write, &e, sizeof e);
            ::_exit(127);
        }
        ::execvp(argv[0], argv.data());
        int e = errno;
        (void)!::write(exec_report.write, &e, sizeof e);
        ::_exit(127);
    }
    int fork_errno = errno;
    ::close(exec_report.write);
    exec_report.write = -1;
    if (in.read >= 0)
        ::close(in.read);
    ::close(out.write);
    ::close(err.write);
    in.read = out.write = err.write = -1;
    if (child.pid < 0) {
        child.pid = -1;
        ::close(exec_report.read);
        in.close_both();
        out.close_both();
        err.close_both();
        co_return Error(ErrorCode::io, system_text(fork_errno), "start");
    }
    ::setpgid(child.pid, child.pid);
    int exec_errno = 0;
    ssize_t got;
    do {
        got = ::read(exec_report.read, &exec_errno, sizeof exec_errno);
    } while (got < 0 && errno == EINTR);
    ::close(exec_report.read);
    std::optional<asio::posix::stream_descriptor> in_stream;
    if (input)
        in_stream.emplace(executor, in.write);
    asio::posix::stream_descriptor out_stream(executor, out.read);
    asio::posix::stream_descriptor err_stream(executor, err.read);
    if (got == static_cast<ssize_t>(sizeof exec_errno)) {
        ::waitpid(child.pid, &child.status, 0);
        child.reaped = true;
        co_return Error(ErrorCode::io, system_text(exec_errno), "start");
    }

    ProcessOutput result;
    std::string feed = input ? std::move(*input) : std::string();
    auto streams = [&]() -> asio::awaitable<void> {
        co_await (write_all(in_stream, feed) && read_all(out_stream, result.stdout_bytes)
                  && read_all(err_stream, result.stderr_bytes));
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
        if (pidfd >= 0) {
            asio::posix::stream_descriptor exit_watch(executor, pidfd);
            (void)co_await exit_watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
        }
        while (::waitpid(child.pid, &child.status, 0) < 0 && errno == EINTR) {
        }
        child.reaped = true;
    };
    if (limit) {
        asio::steady_timer timer(executor, *limit);
        auto done = co_await (streams() || timer.async_wait(asio::use_awaitable));
        if (done.index() == 1)
            co_return Error(ErrorCode::timed_out, "time limit");
    } else {
        co_await streams();
    }
    if (WIFEXITED(child.status))
        result.status = WEXITSTATUS(child.status);
    else if (WIFSIGNALED(child.status))
        result.status = 128 + WTERMSIG(child.status);
    co_return result;
}

}  // namespace kavra::workspace
