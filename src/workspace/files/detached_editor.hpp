#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kavra::workspace::files {

// Starts `program` with `args`, in a session of its own, and returns without waiting for it. Its
// standard input, output and error are /dev/null, and it is reaped on `executor` when it ends, so
// no zombie is left; a child still running when the program exits is left running. Fails with the system's text
// when it does not start (ErrorCode::not_found when there is no such program).
Result<void> start_detached(const boost::asio::any_io_executor& executor, const std::filesystem::path& program,
                            std::vector<std::string> args);

}  // namespace kavra::workspace::files
