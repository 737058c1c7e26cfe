#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/async_lock.hpp"
#include "core/result.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_tool.hpp"
#include "mcp/mcp_transport.hpp"

namespace kavra::mcp {

// A live transport and the tools it listed.
struct McpConnected {
    std::shared_ptr<McpTransport> transport;
    std::vector<McpTool> tools;
};

// One registered MCP server. Its configuration never changes (a changed one gets a new
// server). Connect and disconnect take the connection's asynchronous lock for their whole run,
// so they never overlap; the status has a plain mutex of its own, so readers never wait for a
// connect. Shared by the registry, runs and commands; thread-safe.
class McpServer {
public:
    McpServer(McpServerConfig config, TransportOptions options);

    const McpServerConfig& config() const { return config_; }

    // "disconnected", "connecting", "connected", "error" or "disabled".
    std::string status() const;
    // The last connect failure or disconnect reason.
    std::optional<std::string> error() const;
    // The tools of the live connection, if any.
    std::optional<std::vector<McpTool>> tools() const;
    // Whether a connect or disconnect holds the connection now.
    bool busy() const { return connection_lock_.held(); }

    // Reuses the live connection or starts a transport, shakes hands and lists every tool.
    // Texts: "сервер выключен", "initialize MCP: …", "tools/list: нет массива tools",
    // "tools/list: больше 100 страниц", and the transport's own. A failure keeps no transport.
    // A cancelled connect releases its lock and transport and leaves "disconnected".
    boost::asio::awaitable<Result<McpConnected>> connect(std::string version);

    // Closes the transport; with a reason the status is "error" and the reason its error.
    boost::asio::awaitable<void> disconnect(std::optional<std::string> reason);

private:
    void set_status(std::string status);
    boost::asio::awaitable<Result<McpConnected>> connect_locked(std::string version);

    const McpServerConfig config_;
    const TransportOptions options_;
    AsyncLock connection_lock_;
    // Guarded by `connection_lock_`.
    std::shared_ptr<McpTransport> transport_;
    std::optional<std::vector<McpTool>> tools_;
    // Guarded by `status_mutex_`.
    mutable std::mutex status_mutex_;
    std::string status_ = "disconnected";
    std::optional<std::string> error_;
    std::optional<std::vector<McpTool>> listed_;
};

// The tools of one tools/list result page, in order; elements without a string "name" are
// skipped. None when the result has no "tools" array.
std::optional<std::vector<McpTool>> tools_of_page(const std::string& server, const Json& result);

}  // namespace kavra::mcp
