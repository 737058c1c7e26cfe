#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "mcp/mcp_transport.hpp"

// A Streamable HTTP MCP server: every message is the body of a POST to one URL, and a request's
// reply comes back in that POST's answer, as JSON or inside an event stream. Once the session
// is set up, the server's own stream is opened with a GET, where the server offers one. The
// server's session id is remembered from its answers. Requests of the server inside any
// stream are answered with a POST of their own. A stream that breaks is resumed from its last
// event id, after the wait the server asks for with "retry".
namespace kavra::mcp {

// Sends nothing and cannot fail: the first POST is the caller's "initialize". A 404 to a POST
// in a session starts a new session with the same "initialize" and sends the POST once more;
// `close` ends the server's stream and the session, the latter with a DELETE. The transport is
// noted in `options.sessions` when that is set.
std::shared_ptr<McpTransport> start_http_transport(const McpServerConfig& config, const std::string& version,
                                                   TransportOptions options);

// The HTTP transports of one registry, noted so that the program's exit can end their
// sessions. Thread-safe.
class OpenSessions {
public:
    void add(const std::shared_ptr<McpTransport>& transport);
    // Ends the session of every noted transport still alive with a DELETE, all at once, each on
    // the executor its calls ran on, and waits for them at most `limit` in all. Blocks the
    // calling thread, so it is never called on the runtime: the exit path.
    void end_all(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<McpTransport>> transports_;
};

}  // namespace kavra::mcp
