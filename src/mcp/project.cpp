#include "mcp/project.hpp"

#include <cstdio>
#include <system_error>

#include "core/digest.hpp"
#include "core/plugin_store.hpp"
#include "core/started_files.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "core/trust_list.hpp"

namespace kavra::mcp {

namespace fs = std::filesystem;

namespace {

void note_left_out(const std::string& line)
{
    const std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

// The path without a trailing separator and with "." and ".." folded, for comparing two
// spellings of one path component by component.
fs::path comparable(const fs::path& path)
{
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path())
        normal = normal.parent_path();
    return normal;
}

bool is_kavra_file(const fs::path& path)
{
    return path.filename() == "mcp.json" && path.parent_path().filename() == ".kavra";
}

// A file name that is not valid UTF-8 gives an empty name.
std::string shown_name(const fs::path& path)
{
    std::string name = path.filename().string();
    return text::is_valid_utf8(name) ? name : std::string();
}

}  // namespace

fs::path trusted_mcp_file(const fs::path& home)
{
    return home / "trusted-mcp.json";
}

std::vector<fs::path> project_mcp_files(const fs::path& home, const fs::path& folder)
{
    std::vector<fs::path> files;
    const fs::path user = comparable(user_mcp_file(home));
    for (const fs::path& candidate : {folder / ".mcp.json", folder / ".kavra" / "mcp.json"}) {
        std::error_code ec;
        if (!fs::is_regular_file(candidate, ec))
            continue;
        if (comparable(candidate) == user)
            continue;
        files.push_back(candidate);
    }
    return files;
}

std::string file_sha256_hex(const fs::path& path)
{
    auto bytes = read_text_file(path);
    if (!bytes)
        return {};
    return sha256_hex(*bytes);
}

std::string project_mcp_fingerprint(const std::vector<fs::path>& files, const std::vector<std::string>& hashes)
{
    if (files.size() == 1 && is_kavra_file(files.front()))
        return hashes.front();
    std::string fingerprint;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i > 0)
            fingerprint += ';';
        fingerprint += shown_name(files[i]) + "=" + hashes[i];
    }
    return fingerprint;
}

std::string project_mcp_fingerprint(const fs::path& folder, const std::vector<fs::path>& files)
{
    return read_project_mcp(folder, files).fingerprint;
}

std::vector<fs::path> project_server_files(const fs::path& folder, const McpServerSet& servers)
{
    std::vector<fs::path> started;
    for (const auto& [name, config] : servers)
        if (config.transport.kind == TransportKind::stdio)
            add_started_files(started,
                              files_started_by_program(config.transport.command, config.transport.args, folder));
    return started;
}

ProjectMcpRead read_project_mcp(const fs::path& folder, const std::vector<fs::path>& files)
{
    McpServerSet servers;
    std::vector<std::string> hashes;
    std::optional<Error> fault;
    for (const fs::path& file : files) {
        auto bytes = read_text_file(file);
        hashes.push_back(bytes ? sha256_hex(*bytes) : std::string());
        if (fault)
            continue;
        if (!bytes) {
            fault = Error("не прочитать " + file.string() + ": " + bytes.error().message);
            continue;
        }
        auto read = parse_mcp_config_bytes(file, *bytes);
        if (!read) {
            fault = read.error();
            continue;
        }
        for (auto& [name, config] : *read)
            servers.insert_or_assign(name, std::move(config));
    }
    std::string fingerprint = project_mcp_fingerprint(files, hashes);
    // A server started from a file of the project runs whatever that file holds, so the trust
    // covers those bytes too. Servers that start no project file keep the fingerprint of the
    // configuration files alone. A faulty configuration cannot be trusted; its servers are not
    // known and add nothing.
    if (!fault) {
        const std::string digest = started_files_digest(project_server_files(folder, servers), folder);
        if (!digest.empty())
            fingerprint += ";started=" + digest;
    }
    ProjectMcpRead out{.servers = fault ? Result<McpServerSet>(*fault) : Result<McpServerSet>(std::move(servers)),
                       .fingerprint = std::move(fingerprint)};
    return out;
}

Result<McpServerSet> collect_mcp_servers(const fs::path& home, const std::optional<fs::path>& folder)
{
    McpServerSet servers;
    for (const EnabledPlugin& plugin : enabled_plugins(home)) {
        std::optional<Json> config = plugin_mcp_config(plugin.folder);
        if (!config)
            continue;
        auto parsed = parse_mcp_config(*config);
        if (!parsed) {
            note_left_out("MCP плагина " + plugin.name + ": " + parsed.error().message);
            continue;
        }
        for (auto& [name, server] : *parsed)
            servers.insert_or_assign(name, std::move(server));
    }
    auto user = read_mcp_config_file(user_mcp_file(home));
    if (!user)
        return user.error();
    for (auto& [name, server] : *user)
        servers.insert_or_assign(name, std::move(server));
    if (folder) {
        const auto files = project_mcp_files(home, *folder);
        // The servers used are the ones whose bytes were hashed: a file changed between a
        // hash and a second read could otherwise slip in under the old trust.
        ProjectMcpRead project = files.empty() ? ProjectMcpRead{.servers = McpServerSet{}, .fingerprint = {}}
                                               : read_project_mcp(*folder, files);
        if (!files.empty() && trust_list_matches(trusted_mcp_file(home), *folder, project.fingerprint)) {
            if (!project.servers) {
                note_left_out("MCP: " + project.servers.error().message);
            } else {
                for (auto& [name, server] : *project.servers)
                    servers.insert_or_assign(name, std::move(server));
            }
        }
    }
    return servers;
}

}  // namespace kavra::mcp
