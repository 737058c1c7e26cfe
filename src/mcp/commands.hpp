#pragma once

namespace kavra::host {
class Dispatcher;
}

namespace kavra::mcp {

// The MCP screen's commands, all asynchronous: mcp_list, mcp_save, mcp_toggle, mcp_remove,
// mcp_restart, and the project trust banner's mcp_project and mcp_trust.
void register_mcp_commands(host::Dispatcher& dispatcher);

}  // namespace kavra::mcp
