#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "agent/runtime/tool_call_handler.hpp"
#include "agent/runtime/tool_outcome.hpp"

// Carrying out one tool call that the run has already allowed: the dispatch by tool name.
namespace kavra::agent {

// One tool's implementation: gets the run's context and the call, gives the outcome. It
// never fails towards the caller: every problem is an error outcome with a Russian text.
// Awaited on the run's task; the references stay valid until it completes; a stop of the
// run cancels it at its point of waiting.
using ToolArm =
    std::function<boost::asio::awaitable<ToolOutcome>(const ToolCallContext& context, const ToolCall& call)>;

// The names under which tools of other parts of the agent register their arms. Every one
// is the tool's own name, except the MCP arm, which gets every announced "mcp__…" tool after
// the executor has found it, and the Computer arm, which gets the call only when the run has
// desktop control.
inline constexpr std::string_view arm_bash = "Bash";
inline constexpr std::string_view arm_task_output = "TaskOutput";
inline constexpr std::string_view arm_task_stop = "TaskStop";
inline constexpr std::string_view arm_read = "Read";
inline constexpr std::string_view arm_write = "Write";
inline constexpr std::string_view arm_edit = "Edit";
inline constexpr std::string_view arm_glob = "Glob";  // local and remote forms
inline constexpr std::string_view arm_grep = "Grep";  // local and remote forms
inline constexpr std::string_view arm_web_fetch = "WebFetch";
inline constexpr std::string_view arm_computer = "Computer";
inline constexpr std::string_view arm_mcp = "mcp__";

// Registers (or replaces) the arm for a name; thread-safe. Call it at start-up, before any
// run starts; tests may register fakes with ScopedToolArm.
void register_tool_arm(std::string_view name, ToolArm arm);
// Removes the arm of a name (then the tool answers "инструмент «…» пока не подключён").
void unregister_tool_arm(std::string_view name);
// A copy of the registered arm, or an empty function.
ToolArm find_tool_arm(std::string_view name);

// Registers an arm for the life of the object and puts back what was there before.
class ScopedToolArm {
public:
    ScopedToolArm(std::string_view name, ToolArm arm);
    ~ScopedToolArm();
    ScopedToolArm(const ScopedToolArm&) = delete;
    ScopedToolArm& operator=(const ScopedToolArm&) = delete;

private:
    std::string name_;
    ToolArm previous_;
};

// Runs one allowed call by its name (case-sensitive): the registered arms, TodoWrite, Skill,
// Browser, Computer and MCP tools; an unknown name gets the list of the tools there are.
// Never fails: every problem is an error outcome.
boost::asio::awaitable<ToolOutcome> execute_tool(const ToolCallContext& context, const ToolCall& call);

}  // namespace kavra::agent
