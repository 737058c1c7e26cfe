#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

// Pseudo-terminals for the terminal panel: a master side this program reads and writes, and one
// program started on the slave side as the leader of a session of its own, with the slave as its
// controlling terminal and as its standard input, output and error.
namespace kavra::platform {

struct PtySize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};

// The smallest terminal we hand out: rows at least 2, columns at least 10.
PtySize clamp_pty_size(PtySize size);

// What to start on the slave side.
struct PtyProgram {
    std::string program;            // an absolute path, or a bare name looked up in PATH
    std::vector<std::string> args;  // the arguments after the program name
    std::filesystem::path cwd;
    std::vector<std::string> env;  // the whole environment, "NAME=value" each
};

// How one read of the master side went.
struct PtyRead {
    enum class Kind {
        data,         // `bytes` bytes were read
        would_block,  // nothing is readable now
        end,          // the slave side is gone (end of file or EIO): no more output
    };
    Kind kind = Kind::end;
    std::size_t bytes = 0;
};

// The master side of one terminal. Non-blocking and close-on-exec from its birth, so a program
// this process starts meanwhile never holds it open. Shared (through shared_ptr) by whoever
// reads or writes it; the descriptor is closed when the last holder lets go, which hangs up
// the terminal, so no thread ever uses a closed or reused number. Reads belong to one thread;
// writers serialise their writes among themselves.
class PtyMaster {
public:
    explicit PtyMaster(int fd);
    ~PtyMaster();
    PtyMaster(const PtyMaster&) = delete;
    PtyMaster& operator=(const PtyMaster&) = delete;

    // For poll().
    int fd() const { return fd_; }

    PtyRead read(char* buffer, std::size_t size);
    // The count of bytes the terminal took (0 when its input buffer is full); the system's
    // text on failure. EIO (the slave side is gone) is a failure too, with the detail "hung up".
    Result<std::size_t> write(std::string_view bytes);
    // Sets the size in cells, raised to the smallest size first; the system's text on failure.
    Result<void> resize(PtySize size);

private:
    int fd_ = -1;
};

// The program started on the slave side, with its pidfd. Only this object reaps it, and it
// signals through the pidfd, never through a pid number that may have been reaped. Not reaped
// by itself when it ends: the zombie keeps the pid, which is also the session's id, ours until
// `reap`. Destroying it unreaped kills the program and reaps it. Not thread-safe.
class PtyChild {
public:
    PtyChild(pid_t pid, int pidfd);
    ~PtyChild();
    PtyChild(const PtyChild&) = delete;
    PtyChild& operator=(const PtyChild&) = delete;

    pid_t pid() const { return pid_; }
    // Readable once the program has ended.
    int pidfd() const { return pidfd_; }

    bool has_ended() const;
    // Waits up to `limit` for the end; true when it has ended.
    bool wait_for_end(std::chrono::milliseconds limit) const;
    // The exit code of an ended program, 128 + the signal for one killed by a signal; none
    // while it runs, after `reap`, or when its status cannot be read. Does not reap.
    std::optional<int> exit_code() const;
    // Sends a signal to the program; nothing once it is reaped.
    void signal(int number) const;
    // Sends SIGHUP, then SIGCONT (a stopped job must wake to hear it), to every process group of
    // the program's session, as found in /proc: the programs the shell started, also those in
    // the background. Programs that left the session (setsid, a daemon) are not reached.
    void hang_up_session() const;
    // Waits for the end and collects the status. Call once the end is near (after SIGKILL).
    void reap();

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool reaped_ = false;
};

struct PtySession {
    std::shared_ptr<PtyMaster> master;
    std::unique_ptr<PtyChild> child;
};

// Opens a pseudo-terminal of `size` (raised to the smallest size) and starts the program on it.
// Fails with the system's text as the message: detail "open" when the terminal itself cannot be
// made, "start" when the program cannot be started (not found, not executable, the folder is
// missing). Nothing is left open or running on failure.
Result<PtySession> start_in_pty(const PtyProgram& program, PtySize size);

}  // namespace kavra::platform
