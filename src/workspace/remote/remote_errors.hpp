#pragma once

#include "workspace/remote/remote_runner.hpp"
#include "workspace/remote/remote_target.hpp"

#include <cstdint>
#include <string>
#include <string_view>

// Telling a failure of the connection tool (ssh, docker, wsl.exe) from a failure of the remote
// command, and the Russian explanation of such a failure. Pure text work; nothing throws.
namespace kavra::workspace {

// True when the connection tool itself failed rather than the command it ran:
// ssh — status 255; wsl — status 255 (wsl.exe's -1 as an exit code); docker — a non-zero status with the daemon's own words
// in stderr ("error response from daemon", "cannot connect to the docker daemon",
// "no such container", "is not running"), or status 126/127 with "executable file not found".
inline constexpr std::int32_t wsl_failure_status = 255;

bool looks_like_docker_failure(RemoteKind kind, const RemoteOutput& output);

// A tool's error output as one line to quote after a Russian sentence: each line trimmed, blank
// lines dropped, the rest joined with "; ", and every control character left (a "\r" of ssh's
// "\r\n", a tab, an escape, C1 controls) turned into a blank.
std::string clean_tool_text(std::string_view text);

// The message for the user about the tool's error text `text` on `target`: the first row of the
// kind's table whose words the lower-cased text contains; quoted pieces of the text are cleaned
// (`clean_tool_text`) and cut by `shorten_text` (160 or 200 characters).
std::string explain_remote_error(const RemoteTarget& target, std::string_view text);

}  // namespace kavra::workspace
