#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "core/result.hpp"
#include "mcp/mcp_transport.hpp"

// A Streamable HTTP MCP server: every message is the body of a POST to one URL, and a request's
// reply comes back in that POST's answer, as JSON or inside an event stream. No stream of its
// own stays open; the server's session id is remembered from its answers. Requests of the
// server inside a stream are answered with a POST of their own.
namespace kavra::mcp {

// Sends nothing and cannot fail: the first POST is the caller's "initialize". A 404 to a POST
// in a session starts a new session with the same "initialize" and sends the POST once more;
// `close` ends the session with a DELETE.
std::shared_ptr<McpTransport> start_http_transport(const McpServerConfig& config, const std::string& version,
                                                   TransportOptions options);

}  // namespace kavra::mcp
