#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "mcp/mcp_config.hpp"

// The MCP servers a project folder brings in `.mcp.json` and `.kavra/mcp.json`, the trust the
// user gives them (a fingerprint of the files' bytes in `trusted-mcp.json`, keyed by the folder
// exactly as the front end wrote it), and the effective server set of a folder. Every function
// blocks on file work and takes no lock.
namespace kavra::mcp {

// `trusted-mcp.json` in the home folder.
std::filesystem::path trusted_mcp_file(const std::filesystem::path& home);

// `.mcp.json`, then `.kavra/mcp.json`, each when it is a file and not the user's own
// `mcp.json` (which it is when the home folder is the folder's `.kavra`).
std::vector<std::filesystem::path> project_mcp_files(const std::filesystem::path& home,
                                                     const std::filesystem::path& folder);

// Lower-case hexadecimal SHA-256 of the file's bytes; empty when it cannot be read.
std::string file_sha256_hex(const std::filesystem::path& path);

// The fingerprint the folder's trust is bound to: of the files, `.kavra/mcp.json` alone gives
// its bare hash, otherwise "{name}={hash}" per file joined with ";"; when the servers start
// files of the project (`files_started_by_program`, relative words against the folder),
// ";started=" and the digest of those files' bytes follow.
std::string project_mcp_fingerprint(const std::filesystem::path& folder,
                                    const std::vector<std::filesystem::path>& files);
// The files' part alone, from hashes already made, one per file.
std::string project_mcp_fingerprint(const std::vector<std::filesystem::path>& files,
                                    const std::vector<std::string>& hashes);

// The project files that the servers' programs and arguments start, in server name order.
std::vector<std::filesystem::path> project_server_files(const std::filesystem::path& folder,
                                                        const McpServerSet& servers);

// The files' servers and their fingerprint (as above) from one read of each file, so that what
// is shown, trusted and used is exactly what was hashed. The servers: a later file's server replaces an
// earlier one of the same name; the first faulty file is the result.
struct ProjectMcpRead {
    Result<McpServerSet> servers;
    std::string fingerprint;
};
ProjectMcpRead read_project_mcp(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& files);

// The enabled plugins' servers, replaced by the user's, replaced by a trusted project's. A faulty
// plugin or project is left out with a line on the standard error stream; a faulty user file
// fails the whole set.
Result<McpServerSet> collect_mcp_servers(const std::filesystem::path& home, const std::optional<std::filesystem::path>& folder);

}  // namespace kavra::mcp
