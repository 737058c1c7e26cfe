#pragma once

// The executor's arms of Glob and Grep: the local tools on the blocking pool for a local
// project, one command line through the remote runner for a remote one.
namespace kavra::agent {

// Registers the arms under arm_glob and arm_grep. Idempotent; call it at start-up.
void register_search_tool_arms();

}  // namespace kavra::agent
