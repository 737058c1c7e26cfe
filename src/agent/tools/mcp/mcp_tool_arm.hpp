#pragma once

#include <cstddef>
#include <string_view>

#include "agent/runtime/tool_outcome.hpp"
#include "core/json.hpp"

// The arm that carries an announced MCP tool's call to its server.
namespace kavra::agent {

// The longest text an MCP tool gives the model; a longer one is cut in its middle.
inline constexpr std::size_t mcp_result_limit_chars = 60'000;

// Registers the arm under `arm_mcp`. It calls the tool on the run's MCP session with the call's
// input as it is, and wraps every failure of the session as "MCP-сервер «{server}»: {error}".
// Every outcome, success or failure, carries the meta {"server", "tool"}.
void register_mcp_tool_arm();

// The outcome of a "tools/call" result value: its content parts as text lines (pictures,
// sounds and resources named in words, no attachment), else its `structuredContent` as
// indented JSON; clipped to `mcp_result_limit_chars`, a blank text replaced by a note; an
// error outcome when the result says `isError` true.
ToolOutcome mcp_result_outcome(std::string_view server, std::string_view tool, const Json& result);

}  // namespace kavra::agent
