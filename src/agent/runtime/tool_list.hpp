#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/permission_mode.hpp"
#include "agent/runtime/tool_catalogue.hpp"
#include "core/result.hpp"

namespace kavra::agent {

struct RunParams;

// The tool `Computer` of computer use.
ToolSpec computer_tool();

// The catalogue adjusted to a run: own sub-agents extend `Agent` (description lines and the
// `subagent_type` enum), `Skill` is added when there are skills, and an allow-list keeps only
// the tools it names, in catalogue order.
std::vector<ToolSpec> built_in_tools(const std::vector<SubagentDef>& subagents, const std::vector<SkillDef>& skills,
                                     const std::optional<std::vector<std::string>>& allowed);

// Names the listed MCP tools ("mcp__server__tool", shortened when long); a later tool whose
// name is already taken is dropped. The table comes back loaded.
McpToolTable mcp_tool_entries(const std::vector<McpTool>& tools);

// The tool offered for an MCP table entry: description "[MCP-сервер «{}»] {}" cut to 2000
// characters; the schema when it is an object (with "type": "object" added when it has no
// "type"), else {"type": "object"}.
ToolSpec mcp_tool_spec(const McpToolEntry& entry);

// An MCP session that connects its servers one at a time, so that the start of a run can
// connect them all at once and keep the tools of those that answer in time. Any other
// session is connected as a whole through `connect`.
class McpServerSession : public McpSession {
public:
    // The names of the run's effective servers, or a Russian text when their configuration
    // cannot be read. Cancellable.
    virtual boost::asio::awaitable<Result<std::vector<std::string>>> server_names() = 0;
    // Connects one server and lists its tools, or gives a Russian error text. Cancellable.
    virtual boost::asio::awaitable<Result<std::vector<McpTool>>> connect_server(std::string name) = 0;
};

// Connects the run's MCP servers and lists their tools. The servers of an `McpServerSession`
// connect concurrently; the wait for all of them together ends `wait` after the call, and a
// server that has not answered by then is cancelled and contributes nothing, while those that
// answered keep their tools (in the order they answered). Failures only cost their tools and
// are written to stderr as "MCP: {}". A stop of the run cancels every connection and ends
// the call by the cancellation.
boost::asio::awaitable<McpToolTable> load_mcp_tools(McpSession& session, std::chrono::milliseconds wait);

// The run's tool list, built once per run: the built-in tools, then the MCP tools of `table`
// (already loaded by the caller when the run has an MCP session), then `Computer` when the run
// has a desktop handle and no allow-list.
std::vector<ToolSpec> run_tool_list(const RunParams& params, const McpToolTable& table);

// The tools offered in one step: the run's list without `ExitPlanMode` outside plan mode and
// without `WebFetch` on the service account.
std::vector<ToolSpec> offered_tools(const std::vector<ToolSpec>& tools, PermissionMode mode, bool service);

// The provider's own tools of one step: web_fetch on the service account, and web_search
// with it when the run searches the web; none otherwise.
std::vector<Json> server_tools(bool service, bool web_search);

}  // namespace kavra::agent
