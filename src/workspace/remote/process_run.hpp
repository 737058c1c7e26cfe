#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "workspace/remote/remote_command.hpp"

namespace kavra::workspace {

// What a finished local child process gave back.
struct ProcessOutput {
    std::string stdout_bytes;
    std::string stderr_bytes;
    int status = 0;  // the exit code; 128 + the signal number when a signal ended it
};

enum class ProcessFailure { start, timed_out, io };

// Starts `line` (argv, no shell) with piped streams, feeds `input` (none: the null device)
// and reads both outputs to their ends concurrently, then waits for the exit. The child
// gets its own process group; when the limit passes or the awaiting task is cancelled the
// group is killed and the child reaped. Fails with the system's text; the error's code is
// ErrorCode::timed_out for the limit and ErrorCode::io for a start failure (detail "start").
boost::asio::awaitable<Result<ProcessOutput>> run_process(CommandLine line, std::optional<std::string> input,
                                                          std::optional<std::chrono::milliseconds> limit,
                                                          std::optional<std::filesystem::path> folder = std::nullopt);

}  // namespace kavra::workspace
