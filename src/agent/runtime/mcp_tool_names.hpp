#pragma once

#include <string>
#include <string_view>

namespace kavra::agent {

// The name under which an MCP server's tool is offered to the model: "mcp__{server}__{tool}",
// where every character of the two names other than an ASCII letter, digit or "-" becomes
// "_". A name longer than 64 characters becomes its first 50 characters, "_" and the first 12
// lower-case hex digits of the SHA-256 of the full name (63 characters in all).
std::string mcp_tool_name(std::string_view server, std::string_view tool);

}  // namespace kavra::agent
