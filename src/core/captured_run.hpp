#pragma once

#include "core/child_process.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// A child run to its end with its output kept in memory: the shape of every short program the
// back end asks something of (git, a remote command, a converter).
namespace kavra::process {

// What a finished child gave back.
struct CapturedOutput {
    std::string stdout_bytes;
    std::string stderr_bytes;
    int status = 0;  // the exit code; 128 + the signal number when a signal ended it
};

// The detail (and message) of the error when the output passed its cap; the code is
// ErrorCode::failed. Callers word it ("… больше 64 МБ — команда остановлена").
inline constexpr std::string_view output_over_cap = "output over cap";

// True for the error `run_captured` gives when the output passed its cap.
bool is_output_over_cap(const Error& error);

// Starts `spec` (its `input` is set here: a pipe when `input` is given, else /dev/null), feeds
// `input` while it reads both outputs to their ends, then waits for the exit without blocking a
// thread. Once the child has exited, its outputs are read for a second at most: what still
// holds them open then is killed with the child's group (or, having left for a session of its
// own, merely no longer read), and the run ends with what was read. At most `output_cap_bytes` of stdout and stderr together are kept: past it the tree
// is killed and the run fails with `output_over_cap`. When `limit` passes the tree is killed
// and the run fails with ErrorCode::timed_out; when the awaiting task is cancelled the tree is
// killed too. A child that does not read its input still succeeds. Start failures are
// `ChildProcess::start`'s (ErrorCode::not_found for a missing program). The killed child is
// reaped off the runtime threads.
boost::asio::awaitable<Result<CapturedOutput>> run_captured(ProcessSpec spec, std::optional<std::string> input,
                                                            std::optional<std::chrono::milliseconds> limit,
                                                            std::size_t output_cap_bytes);

}  // namespace kavra::process
