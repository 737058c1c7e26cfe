#pragma once

#include "agent/tools/shell/shell_command.hpp"
#include "agent/tools/shell/shell_output.hpp"
#include "core/result.hpp"
#include "core/timing.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>

// A foreground shell command: started, read and waited for within a time limit.
namespace kavra::agent::shell {

struct ForegroundResult {
    CommandLog log;  // the command's output (decoded, marker removed)
    int exit_code = -1;
    bool timed_out = false;
    bool cancelled = false;  // the call was dropped; the process was killed
    std::chrono::milliseconds duration{0};
};

// Runs `script` on the target. Every non-empty piece of text goes to `live` as it arrives.
// Waits for an output chunk, the exit and the time limit at once; on the limit the remote group
// (when known) and the local tree are killed. After the exit, chunks are still taken while each
// comes within the drain gap, for at most the drain bound; then the pipes are closed, so a
// daemon left behind cannot hold the call. Cancelling the awaiting operation kills the process.
// Fails with "папки чата нет: {}" or "не удалось запустить оболочку: {}".
boost::asio::awaitable<Result<ForegroundResult>> run_foreground(boost::asio::any_io_executor executor,
                                                                ExecTarget target, std::string script,
                                                                std::chrono::milliseconds limit,
                                                                std::function<void(const std::string&)> live,
                                                                Timing timing);

}  // namespace kavra::agent::shell
