#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>

#include "agent/runtime/permissions/permissions.hpp"
#include "agent/runtime/tool_call_handler.hpp"

namespace kavra::agent {

// The in-place `Agent` call: gets the context and the call after `running` was emitted and
// gives the sub-agent's outcome.
using SubagentCall =
    std::function<boost::asio::awaitable<ToolOutcome>(const ToolCallContext& context, const ToolCall& call)>;

// What the handling takes from outside the run; an empty member means the program's own.
struct ToolCallOptions {
    GuardReasonsFn guard;     // the guard's reasons in guarded mode
    SubagentCall subagents;   // the `Agent` tool (the program's own: `run_agent_tool`)
};

// Handles one tool call of a model turn, in this order: refuses arguments that were not a
// JSON object, carries out `Agent`, `AskUserQuestion` and `ExitPlanMode` in place (no
// permission, no hooks), prepares the Write/Edit preview, finds external tools, takes the
// permission decision of the run's current mode, asks the user when it says so (while the
// question is open a mode change may settle it: Allow or Deny through `resolve_ask`, and an
// automatic Deny wins over whatever reply arrives), runs the PreToolUse hooks, sets and emits
// `running`, runs `execute_tool` and then the PostToolUse hooks. Never fails: every problem
// is an error outcome. A stop of the run cancels it wherever it waits.
// The input of a hook of this run: the event's members over "hook_event_name", "session_id"
// (the chat) and "cwd" (the run's working folder, as the tools see it).
Json run_hook_input(std::string_view event, const RunParams& params, const Json& members);

boost::asio::awaitable<ToolOutcome> handle_tool_call(const ToolCallContext& context, const ToolCall& call);

// The same with other outside parts (tests give a guard or sub-agents of their own).
ToolCallHandler make_tool_call_handler(ToolCallOptions options);

}  // namespace kavra::agent
