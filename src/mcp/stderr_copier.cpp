#include "mcp/stderr_copier.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include <unistd.h>

namespace kavra::mcp {

namespace {

// What waits for a blocked error stream: a few of the longest lines a server may log.
constexpr std::size_t stderr_backlog_bytes = std::size_t(256) << 10;

class StderrCopier {
public:
    void post(std::string line)
    {
        {
            std::lock_guard held(mutex_);
            // Once a line is dropped, every later one goes too until the writer takes the
            // backlog: the count then stands exactly where the lines are missing.
            if (dropped_ > 0 || (!lines_.empty() && queued_bytes_ + line.size() + 1 > stderr_backlog_bytes)) {
                ++dropped_;
                return;
            }
            queued_bytes_ += line.size() + 1;
            lines_.push_back(std::move(line));
        }
        ready_.notify_one();
    }

    void run()
    {
        for (;;) {
            std::deque<std::string> batch;
            std::size_t dropped = 0;
            {
                std::unique_lock held(mutex_);
                ready_.wait(held, [this] { return !lines_.empty() || dropped_ > 0; });
                batch.swap(lines_);
                queued_bytes_ = 0;
                dropped = std::exchange(dropped_, 0);
            }
            std::string out;
            for (const std::string& line : batch) {
                out += line;
                out += '\n';
            }
            if (dropped > 0)
                out += "MCP: поток ошибок программы не успевал — пропущено строк: " + std::to_string(dropped) + "\n";
            write_all(out);
        }
    }

private:
    // A plain write to the descriptor, not through `stderr`: a blocked write must not hold the
    // stdio lock that every other writer of the error stream takes.
    static void write_all(std::string_view text)
    {
        while (!text.empty()) {
            const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> lines_;
    std::size_t queued_bytes_ = 0;
    std::size_t dropped_ = 0;
};

StderrCopier& stderr_copier()
{
    // Made once and never destroyed: its thread may still be blocked on the error stream when
    // the program exits.
    static StderrCopier* const made = [] {
        auto* copier = new StderrCopier;
        std::thread([copier] { copier->run(); }).detach();
        return copier;
    }();
    return *made;
}

}  // namespace

void copy_to_stderr(std::string line)
{
    stderr_copier().post(std::move(line));
}

}  // namespace kavra::mcp
