#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kavra::agent {
class RunHost;
class RunState;
struct RunParams;
}  // namespace kavra::agent

namespace kavra::agent::shell {

// Registers the Bash, TaskOutput and TaskStop arms with the tool executor.
void register_shell_tool_arms();

// Live output of a tool call: appended to the call's entry in the run state while that entry is
// below 200,000 bytes, and emitted as an `output` event every time.
void append_tool_output(RunState& state, RunHost& host, const RunParams& params, const std::string& tool_use_id,
                        std::string_view text);

}  // namespace kavra::agent::shell
