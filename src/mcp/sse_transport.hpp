#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "core/result.hpp"
#include "mcp/mcp_transport.hpp"

// A legacy SSE MCP server: one GET stream stays open; the server names in its first "endpoint"
// event the URL that messages are POSTed to, and sends every reply as an event on the stream.
namespace kavra::mcp {

// Opens the stream and waits, up to the server's timeout, for an acceptable endpoint. Texts:
// "MCP SSE GET: …", "MCP SSE-поток закрылся до события endpoint", "MCP SSE: не получен endpoint".
// Requests of the server on the stream are answered with a POST to the endpoint.
boost::asio::awaitable<Result<std::shared_ptr<McpTransport>>> start_sse_transport(const McpServerConfig& config,
                                                                                  std::string version,
                                                                                  TransportOptions options);

}  // namespace kavra::mcp
