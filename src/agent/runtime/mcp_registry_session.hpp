#pragma once

#include <memory>

#include "agent/runtime/agent_services.hpp"

namespace kavra::mcp {
class McpManager;
}

namespace kavra::agent {

// The runs' MCP service over the program's server registry: each session takes the effective
// servers of its folder, brings the registry in line with them and connects through it.
std::shared_ptr<McpService> make_registry_mcp(std::shared_ptr<mcp::McpManager> registry);

}  // namespace kavra::agent
