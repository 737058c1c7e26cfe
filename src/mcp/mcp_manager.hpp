#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/mcp_transport.hpp"
#include "mcp/project.hpp"

namespace kavra::mcp {

// The program's one registry of MCP servers, by name. A plain mutex guards the map and is
// never held across a wait; each server serialises its own connects. Thread-safe.
class McpManager {
public:
    McpManager(std::filesystem::path home, std::string version, TransportOptions options = {});
    const std::filesystem::path& home() const { return home_; }
    const std::string& version() const { return version_; }

    // The registered server for an equal, enabled configuration, else a new one (an old one
    // under the name is disconnected: "конфигурация изменена", or no reason when the new one is
    // disabled).
    boost::asio::awaitable<std::shared_ptr<McpServer>> server(const McpServerConfig& config);
    // Drops every server that `servers` no longer holds enabled and unchanged.
    boost::asio::awaitable<void> retain(const McpServerSet& servers);
    boost::asio::awaitable<void> remove(const std::string& name);

    // The names of the registered servers.
    std::vector<std::string> names() const;

    // The registered server of that name, if any.
    std::shared_ptr<McpServer> find(const std::string& name) const;

    // At exit: empties the registry, kills every stdio server's process group and ends the
    // session of every HTTP server with a DELETE, without waiting for any connection. Blocks
    // for at most `exit_session_end` of the options, for all HTTP servers together; never
    // called on the runtime, whose threads send the DELETEs.
    void stop_all();

private:
    std::filesystem::path home_;
    std::string version_;
    TransportOptions options_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<McpServer>> servers_;
};

// Runs `connect` on its own task on the awaiting coroutine's executor and drops the result:
// the outcome stays visible in the server's status, error and tools.
boost::asio::awaitable<void> connect_in_background(std::shared_ptr<McpServer> server, std::string version);

// Runs `connect` and keeps only the tools (the transport stays with the server).
boost::asio::awaitable<Result<std::vector<McpTool>>> connect_for_run(std::shared_ptr<McpServer> server,
                                                                     std::string version);

}  // namespace kavra::mcp
