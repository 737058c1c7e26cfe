#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kavra {
struct Timing;
}

namespace kavra::mcp {

struct McpServerConfig;
class OpenSessions;

// The live connection to one MCP server. `request` and `notify` may run concurrently; every
// call is bounded by its own time limit and is cancellable (a cancelled request forgets its
// id). Errors are the Russian texts the user sees. The owner closes it or releases it;
// releasing a stdio transport kills the server's process group.
class McpTransport {
public:
    virtual ~McpTransport() = default;
    // The reply's "result", or an error text.
    virtual boost::asio::awaitable<Result<Json>> request(std::string method, std::optional<Json> params,
                                                         std::chrono::milliseconds timeout) = 0;
    virtual boost::asio::awaitable<Result<void>> notify(std::string method, std::optional<Json> params,
                                                        std::chrono::milliseconds timeout) = 0;
    // Ends the connection; a second call does nothing. Never fails.
    virtual boost::asio::awaitable<void> close() = 0;
};

// What the transports take from the program's timing and limits.
struct TransportOptions {
    // How long `close` waits for a stopped child to be reaped.
    std::chrono::milliseconds child_reap{2000};
    // A stdout line longer than this ends the stdio reader; stderr lines are cut at
    // `stderr_line_bytes`.
    std::size_t stdout_line_bytes = std::size_t(64) << 20;
    std::size_t stderr_line_bytes = std::size_t(64) << 10;
    // How long `close` of an HTTP server waits for the answer to the DELETE that ends its
    // session, and a stdio or legacy SSE server for the write of an answer to its request.
    std::chrono::milliseconds session_end{2000};
    std::chrono::milliseconds server_answer{5000};
    // An HTTP server's event stream taken up again with a GET (a request's stream that ended
    // before its reply, or the server's own stream): the wait before each GET when the server
    // asked for none with "retry", from the first value doubling up to the cap; and how many
    // GETs in a row may fail, or (for a request) bring no message, before it is given up.
    std::chrono::milliseconds resume_first{1000};
    std::chrono::milliseconds resume_cap{30000};
    int resume_limit = 10;
    // How long the program's exit waits, for all HTTP servers together, for the DELETEs that
    // end their sessions.
    std::chrono::milliseconds exit_session_end{1000};
    // Where HTTP transports are noted so that the exit can end their sessions; none: nowhere.
    std::shared_ptr<OpenSessions> sessions;
};

// The options with the program's timing.
TransportOptions transport_options(const Timing& timing);

// Starts the transport of the server's kind. The version goes into the HTTP user agent; the
// stdio kind does not use it.
boost::asio::awaitable<Result<std::shared_ptr<McpTransport>>> start_transport(const McpServerConfig& config,
                                                                              std::string version,
                                                                              TransportOptions options);

}  // namespace kavra::mcp
