#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

#include "agent/runtime/tool_catalogue.hpp"
#include "agent/runtime/tool_outcome.hpp"
#include "core/json.hpp"

namespace kavra::agent {

class RunHost;
class RunState;
struct LoopSeams;
struct RunParams;

// What the handling of one tool call may use of its run. Everything is owned by the agent
// loop and outlives the call.
struct ToolCallContext {
    const RunParams& params;
    RunHost& host;
    RunState& state;
    // The run's allow rules: the chat's rules at the start, plus every "always" answer.
    std::vector<std::string>& allow;
    // The run's MCP tools, to find the server behind an "mcp__" name.
    const McpToolTable& mcp_tools;
    // The loop's seams, so an `Agent` call runs its sub-agent over the same ones; none
    // outside a loop.
    const LoopSeams* seams = nullptr;
};

// One tool call of a model turn.
struct ToolCall {
    std::string id;
    std::string name;
    Json input = Json::object();
};

// Handles one tool call and gives its outcome; never fails: every problem is an error
// outcome. The agent loop calls it once per call, one at a time, and awaits it (so the
// references stay valid). A stop of the run cancels it at its point of waiting.
using ToolCallHandler =
    std::function<boost::asio::awaitable<ToolOutcome>(const ToolCallContext& context, const ToolCall& call)>;

// The handler the program uses: the full tool-call handling (permissions, hooks, executor).
ToolCallHandler production_tool_call_handler();

}  // namespace kavra::agent
