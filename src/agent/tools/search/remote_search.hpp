#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/runtime/tool_outcome.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

// Glob and Grep on a remote target: one POSIX shell command line each, run through the remote
// runner, with the printed lines shaped into the tool's result here.
namespace kavra::agent {

struct RunParams;

// The command line of a remote Glob in `folder`: the work tree's tracked and untracked files
// (or a find outside git), at most 200,000 lines, "__NODIR" when the folder is missing.
std::string remote_glob_command(std::string_view folder);

// The command line of a remote Grep (rg when the target has it, else grep), or the error text
// of a bad field. `literal_note` receives the note of a literal search, or stays empty.
Result<std::string> remote_grep_command(const Json& input, std::string_view folder, std::string& literal_note);

// The arms' remote forms: the run's remote folder (or the input's `path` expanded on the target),
// the command through the run's remote runner with the remote time limit and no input. Never
// fail: every problem is an error outcome.
boost::asio::awaitable<ToolOutcome> remote_glob(const RunParams& params, const Json& input);
boost::asio::awaitable<ToolOutcome> remote_grep(const RunParams& params, const Json& input);

}  // namespace kavra::agent
