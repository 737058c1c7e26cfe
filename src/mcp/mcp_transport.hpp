#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kavra::mcp {

struct McpServerConfig;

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
};

// Starts the transport of the server's kind. The version goes into the HTTP user agent; the
// stdio kind does not use it.
boost::asio::awaitable<Result<std::shared_ptr<McpTransport>>> start_transport(const McpServerConfig& config,
                                                                              std::string version,
                                                                              TransportOptions options);

}  // namespace kavra::mcp
