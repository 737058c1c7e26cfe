#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime/agent_services.hpp"
#include "agent/runtime/tool_call_handler.hpp"

// The `Agent` tool: checks the call's input, chooses the kind of sub-agent (an own definition,
// Explore or general-purpose) with its tool list and role text, and runs it.
namespace kavra::agent {

// The tools a sub-agent may have, in the order its list keeps them.
inline constexpr std::array<std::string_view, 13> SUBAGENT_TOOLS = {
    "Bash",  "TaskOutput", "TaskStop",        "Read",  "Glob",     "Grep",    "Write",
    "Edit",  "TodoWrite",  "AskUserQuestion", "Skill", "WebFetch", "Browser",
};
// The tools of an Explore sub-agent: reading and searching.
inline constexpr std::array<std::string_view, 6> EXPLORE_TOOLS = {"Read", "Glob", "Grep", "Bash", "TaskOutput",
                                                                  "WebFetch"};

// One kind of sub-agent as chosen for a call.
struct SubagentKind {
    std::vector<std::string> tools;
    std::string role;  // the role text that opens the system text
    std::string name;  // the definition's name, "Explore" or "general-purpose"
};

// The kind for the asked name: the first own definition named exactly so (its tools kept in
// `SUBAGENT_TOOLS` order, others ignored, none listed meaning all; its trimmed body as the
// role), else Explore when the lower-cased name contains "explore", else general-purpose.
// Definitions named like a built-in kind are passed over, so they never replace one.
SubagentKind choose_subagent_kind(const std::vector<SubagentDef>& definitions, std::string_view asked);

// Carries out one `Agent` call of a chat's run (the handling has already emitted `running`):
// a blank `prompt` is refused with "не задано поле «prompt»"; otherwise the chosen sub-agent
// runs over the loop's seams of `context`, with the role text, an empty line and the
// environment prompt of the mode the run started in as its system text. Never fails.
boost::asio::awaitable<ToolOutcome> run_agent_tool(const ToolCallContext& context, const ToolCall& call);

}  // namespace kavra::agent
