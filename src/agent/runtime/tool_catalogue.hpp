#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime/agent_services.hpp"
#include "agent/runtime/tool_outcome.hpp"
#include "core/json.hpp"

namespace kavra::agent {

// The 14 built-in tools in the order they are offered: Bash, TaskOutput, TaskStop, Read,
// Glob, Grep, Write, Edit, TodoWrite, AskUserQuestion, WebFetch, Browser, ExitPlanMode,
// Agent. Schemas are JSON maps (keys sorted); `required` and `enum` keep their order.
const std::vector<ToolSpec>& tool_catalogue();

// One MCP tool of a run under the name the model calls it by ("mcp__server__tool").
struct McpToolEntry {
    std::string name;
    McpTool tool;
};

// The run's MCP tools, built once per run with its tool list. Read-only once loaded.
struct McpToolTable {
    std::vector<McpToolEntry> entries;
    bool loaded = false;
};

// The MCP tool whose full name is exactly `name` (case matters); none when the table is not
// loaded or holds no such name.
const McpTool* find_tool(const McpToolTable& table, std::string_view name);

// The one-line summary of a tool_use block for progress lines: the tool name, a space and
// the first text of the input keys description, command, file_path, pattern, path, task_id
// (cut to 120 characters), trimmed.
std::string describe_tool_call(const Json& block);

}  // namespace kavra::agent
