#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/captured_run.hpp"
#include "core/result.hpp"
#include "workspace/remote/remote_command.hpp"

namespace kavra::workspace {

// What a finished local child process gave back: stdout_bytes, stderr_bytes and the status
// (the exit code; 128 + the signal number when a signal ended it).
using ProcessOutput = process::CapturedOutput;

// The output cap of a remote command whose caller sets none of its own.
inline constexpr std::size_t default_output_cap_bytes = std::size_t{64} * 1024 * 1024;

// Starts `line` (argv, no shell) through the program's one process layer, feeds `input` (none:
// the null device) and reads both outputs to their ends concurrently, then waits for the exit.
// The child gets its own process group; when the limit passes, the output passes
// `output_cap_bytes` (both streams together) or the awaiting task is cancelled, the tree is
// killed and the child reaped off the runtime threads. Fails with the system's text; the
// error's code is ErrorCode::timed_out for the limit, ErrorCode::not_found for a missing
// program and ErrorCode::io for another start failure (both with detail "start"), and
// `process::is_output_over_cap` tells the cap's error (the caller words it).
boost::asio::awaitable<Result<ProcessOutput>> run_process(CommandLine line, std::optional<std::string> input,
                                                          std::optional<std::chrono::milliseconds> limit,
                                                          std::optional<std::filesystem::path> folder = std::nullopt,
                                                          std::size_t output_cap_bytes = default_output_cap_bytes);

}  // namespace kavra::workspace
