/*
 * Drains a child's stdout and stderr on the calling thread while also waiting for its exit. One
 * poll loop watches the descriptors taken over from the child, and each ready pipe is read once
 * per round into its own buffer. The loop ends when both pipes are closed and the exit is seen, or
 * earlier on the deadline, a stop from the callback or an error; what was read by then stays in
 * the caller's buffers.
 */
#include "core/blocking_capture.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/child_process.hpp"

namespace kavra::process {

namespace {

// The descriptors waited on, closed on every way out.
struct CapturePipes {
    int out = -1;
    int err = -1;
    int exit = -1;
    ~CapturePipes()
    {
        for (int fd : {out, err, exit})
            if (fd >= 0)
                ::close(fd);
    }
};

enum class PipeRead { more, eof, failed };

// Reads what is there; past `keep` the bytes are read and dropped, so the child never stalls on
// a full pipe.
PipeRead read_pipe_into(int fd, std::string& into, std::size_t keep)
{
    char buffer[65536];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
        // With `keep` 100, 90 bytes held and 50 read, room is 10: ten are appended and forty
        // dropped.
        const std::size_t room = into.size() < keep ? keep - into.size() : 0;
        into.append(buffer, std::min(room, static_cast<std::size_t>(got)));
        return PipeRead::more;
    }
    if (got == 0)
        return PipeRead::eof;
    return errno == EINTR || errno == EAGAIN ? PipeRead::more : PipeRead::failed;
}

}  // namespace

Result<CaptureEnd> capture_blocking(ChildProcess& child, CapturedOutput& into, BlockingCapture& how)
{
    CapturePipes pipes{child.release_stdout(), child.release_stderr(), child.release_pidfd()};
    bool exited = false;
    // Exit alone is not enough, since the pipes may still hold unread output.
    while (pipes.out >= 0 || pipes.err >= 0 || !exited) {
        pollfd watched[3];
        nfds_t count = 0;
        for (int fd : {pipes.out, pipes.err})
            if (fd >= 0)
                watched[count++] = pollfd{fd, POLLIN, 0};
        // An exited process keeps its pidfd readable, so watching it further would make every poll
        // return at once.
        if (!exited)
            watched[count++] = pollfd{pipes.exit, POLLIN, 0};
        int wait_ms = -1;
        if (how.deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *how.deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return CaptureEnd::timed_out;
            // The cast cut off the fraction, so one is added: 2.7 ms left waits 3, not 2. The cap
            // keeps the value within int.
            wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
        }
        if (::poll(watched, count, wait_ms) < 0) {
            if (errno == EINTR)
                continue;
            return Error(ErrorCode::io, system_text(errno));
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (watched[i].revents == 0)
                continue;
            const int fd = watched[i].fd;
            if (fd == pipes.exit) {
                exited = true;
                continue;
            }
            const bool is_out = fd == pipes.out;
            switch (read_pipe_into(fd, is_out ? into.stdout_bytes : into.stderr_bytes,
                                   is_out ? how.stdout_keep : how.stderr_keep)) {
            case PipeRead::more:
                break;
            case PipeRead::eof:
                ::close(fd);
                (is_out ? pipes.out : pipes.err) = -1;
                break;
            case PipeRead::failed:
                return Error(ErrorCode::io, system_text(errno));
            }
            // Also runs after the read that met the end of stdout, when no new bytes came.
            if (is_out && how.after_stdout && how.after_stdout(how, into.stdout_bytes) == CaptureStep::stop)
                return CaptureEnd::stopped;
        }
    }
    return CaptureEnd::exited;
}

}  // namespace kavra::process
