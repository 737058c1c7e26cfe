#pragma once

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "mcp/mcp_transport.hpp"

// A stdio MCP server: a child process in a session of its own, spoken to in JSON lines over
// its standard input and output; its standard error is copied to ours with the server's name,
// off the runtime (lines are dropped and counted while ours is blocked).
namespace kavra::mcp {

// The program to start for `command`: a command with "/" as it is; a bare name looked up in
// the absolute folders of the configured env's PATH, else the program's (an empty or relative
// entry is passed over); the first regular, executable file wins, else the command as it is.
std::string find_stdio_program(const std::string& command, const std::map<std::string, std::string>& env);

// Starts the server's child and its two reader tasks. Fails with "не запустить MCP-сервер
// «{name}»: {system text}".
boost::asio::awaitable<Result<std::shared_ptr<McpTransport>>> start_stdio_transport(const McpServerConfig& config,
                                                                                    TransportOptions options);

// Kills the process group of every stdio server child still alive, without waiting for any
// connection: the exit path of the program.
void kill_all_stdio_children();

}  // namespace kavra::mcp
