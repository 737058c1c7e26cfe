#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "core/captured_run.hpp"
#include "core/result.hpp"

// Capturing a child's output on the calling thread (a blocking-pool job), for callers that need
// the bytes as they come: a cap judged on part of the output, a stop part-way.
namespace kavra::process {

class ChildProcess;

// What the capture does after a read of stdout.
enum class CaptureStep { go_on, stop };

struct BlockingCapture {
    std::size_t stdout_keep = 0;  // bytes of stdout kept; what comes past them is read and dropped
    std::size_t stderr_keep = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Called after each read of stdout with what is kept so far. It may shorten the bytes and
    // lower `stdout_keep`; `stop` ends the capture at once, the child perhaps still running.
    std::function<CaptureStep(BlockingCapture& capture, std::string& stdout_bytes)> after_stdout;
};

enum class CaptureEnd {
    exited,     // both pipes ended and the child exited (not yet reaped)
    timed_out,  // the deadline passed first
    stopped,    // `after_stdout` said stop
};

// Takes the child's stdout, stderr and exit descriptor and reads both pipes, polling them and
// the exit descriptor, until the capture ends. A failed poll or read fails with the system's
// text (`ErrorCode::io`). The child is left to its owner: reaping, or killing one that runs on.
Result<CaptureEnd> capture_blocking(ChildProcess& child, CapturedOutput& into, BlockingCapture& how);

}  // namespace kavra::process
