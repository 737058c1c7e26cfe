#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/url.hpp"

// The MCP servers' configuration: the shared file format (a server map, bare or under
// "mcpServers"), the checks of one server entry, "${NAME:-default}" references in its values,
// and the equality the registry uses to see a changed server. Everything here is synchronous
// and takes no lock; errors are the Russian texts the user sees.
namespace kavra::mcp {

enum class TransportKind { stdio, http, sse };

// "stdio", "http" or "sse".
std::string_view kind_name(TransportKind kind);

struct McpTransportConfig {
    TransportKind kind = TransportKind::stdio;
    // Stdio: the program (trimmed, then expanded), its arguments and the additions to the
    // inherited environment, all expanded.
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // Http and sse: the address (expanded, then parsed) and the headers, lower-cased names.
    std::optional<Url> url;
    std::map<std::string, std::string> headers;
};

struct McpServerConfig {
    static constexpr std::chrono::milliseconds default_timeout{60000};

    std::string name;
    McpTransportConfig transport;
    std::chrono::milliseconds timeout = default_timeout;
    bool disabled = false;
    // The entry as it stood in the file, references unexpanded: what the user file is
    // rewritten from.
    Json entry;

    // Equal names, transports (expanded values), limits, flags and entries: a changed
    // environment variable that an entry refers to makes two configurations unequal.
    static bool eq(const McpServerConfig& a, const McpServerConfig& b);
    McpServerConfig clone() const { return *this; }
};

// Server name → configuration, in byte order of the names.
using McpServerSet = std::map<std::string, McpServerConfig>;

// The whole file's value; the first faulty entry (in name order) is the result.
Result<McpServerSet> parse_mcp_config(const Json& root);
Result<McpServerConfig> parse_server_config(const std::string& name, const Json& entry);
Result<void> validate_server_config(const std::string& name, const Json& entry);

// Replaces "${NAME}" and "${NAME:-default}" with the process environment's value; an unset
// or empty variable without a default, and anything that is not such a reference, stay as
// written. A default is copied, never expanded again.
std::string expand_env_vars(std::string_view text);

// A missing file and a blank one give the empty set. Texts: "не прочитать {path}: …",
// "ошибка JSON в {path}: …", or "{path}: " and the validation text.
Result<McpServerSet> read_mcp_config_file(const std::filesystem::path& path);

// The same for a file's bytes already read.
Result<McpServerSet> parse_mcp_config_bytes(const std::filesystem::path& path, std::string_view bytes);

// {"mcpServers": {name: entry, …}}: the shape every writer of the user file stores.
Json mcp_config_text(const McpServerSet& servers);

// Replaces the user's file with `servers` in that shape, readable by its owner only: the
// servers' environments often carry tokens. Blocks; the caller holds the file's lock.
Result<void> write_mcp_config_file(const std::filesystem::path& path, const McpServerSet& servers);

// The user's own file, `mcp.json` in the home folder.
std::filesystem::path user_mcp_file(const std::filesystem::path& home);

// The process-wide lock of one configuration file, held by a writer from its read to its
// write, so two writers at once lose nothing. Never held across a wait.
std::unique_lock<std::mutex> lock_mcp_file(const std::filesystem::path& path);

}  // namespace kavra::mcp
