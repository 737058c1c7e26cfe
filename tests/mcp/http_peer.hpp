/*
 * Runs a Node child process for a test and collects what it prints. The constructor picks a port,
 * starts the process, takes over its two output pipes and starts a thread that appends both to one
 * log under a mutex; it then polls that log for up to thirty seconds. Tests check ready() first,
 * then use base() and search the log. The destructor kills the process tree before joining the
 * thread, because the reader blocks in poll() without a time limit until the pipes end.
 */
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/child_process.hpp"
#include "mcp_test_support.hpp"
#include "support/scripted_http_server.hpp"

namespace kavra::test {

// The reference "everything" server in one of its HTTP modes ("streamableHttp" or "sse") on a
// free port of 127.0.0.1. Ready once it printed its listening line; its log (standard error)
// is kept for the test to read.
class EverythingHttpPeer {
public:
    explicit EverythingHttpPeer(const std::string& mode)
    {
        port_ = closed_port();
        process::ProcessSpec launch{.program = "node",
                                  .args = {everything_server().string(), mode},
                                  .cwd = std::nullopt,
                                  .env = {{"PORT", std::to_string(port_)}},
                                  .input = process::Input::null_device};
        auto started = process::ChildProcess::start(launch);
        // A failed start leaves child_ empty, both descriptors at -1, the thread unstarted and
        // ready_ false, so the destructor skips every step.
        if (!started)
            return;
        child_ = std::move(*started);
        err_fd_ = child_->release_stderr();
        out_fd_ = child_->release_stdout();
        // The descriptors must be set by now: read_log() copies them into its poll set once, when
        // the thread begins.
        reader_ = std::thread([this] { read_log(); });
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < limit && !log_has("port " + std::to_string(port_)))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ready_ = log_has("port " + std::to_string(port_));
    }

    ~EverythingHttpPeer()
    {
        if (child_)
            process::kill_process_tree(*child_->slot());
        if (reader_.joinable())
            reader_.join();
        if (err_fd_ >= 0)
            ::close(err_fd_);
        if (out_fd_ >= 0)
            ::close(out_fd_);
    }

    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::string log() const
    {
        std::lock_guard held(mutex_);
        return log_;
    }
    bool log_has(const std::string& text) const { return log().find(text) != std::string::npos; }
    // Waits (bounded) until the log holds the text.
    bool wait_log(const std::string& text) const
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < limit) {
            if (log_has(text))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    void read_log()
    {
        char buffer[4096];
        pollfd fds[2] = {{err_fd_, POLLIN, 0}, {out_fd_, POLLIN, 0}};
        int open = 2;
        while (open > 0) {
            if (::poll(fds, 2, -1) < 0)
                return;
            for (auto& fd : fds) {
                // POLLHUP counts as readable so that the end of a pipe reaches read(), which then
                // returns 0 and retires the entry.
                if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP)))
                    continue;
                const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
                if (n <= 0) {
                    // poll() skips negative descriptors, so an ended pipe stops waking the loop.
                    // Only the local entry changes; the destructor still closes the real
                    // descriptor.
                    fd.fd = -1;
                    --open;
                    continue;
                }
                std::lock_guard held(mutex_);
                log_.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }

    std::uint16_t port_ = 0;
    std::unique_ptr<process::ChildProcess> child_;
    int err_fd_ = -1;
    int out_fd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::string log_;
    bool ready_ = false;
};

}  // namespace kavra::test
