#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "ext/plugins/plugins.hpp"

// Getting plugins into the store: reading a source (a folder or a git clone) as one plugin or
// a marketplace, cloning repositories into `plugins/.staging`, and the copy into the store.
// Every function blocks on file work and on `git` (call it on the blocking pool).
namespace kavra::ext {

// Where a remote marketplace entry's plugin lies.
struct PluginRemote {
    std::string url;
    std::string path;  // inside the repository; may be empty
    std::string ref;   // branch or tag; may be empty
};

// {"url":…,"path":…,"ref":…} in this order, all three present, no white space.
std::string remote_json(const PluginRemote& remote);
// `url` required, `path` and `ref` empty when absent; the JSON reader's text on failure.
Result<PluginRemote> parse_remote_json(std::string_view text);
// The url without its leading "https://" and trailing ".git", then "/" and the path if any.
std::string remote_label(const PluginRemote& remote);

inline constexpr std::string_view remote_path_prefix = "remote:";

struct PluginCandidate {
    std::string name;
    std::string description;
    std::string version;
    std::string path;  // as written in the source, or "remote:" and the Remote's JSON
    std::uint64_t commands = 0;
    std::uint64_t agents = 0;
    std::uint64_t skills = 0;
    std::uint64_t hooks = 0;
    std::vector<std::string> mcp;
    bool installed = false;
    std::optional<std::string> remote;
    // What the plugin will run once installed, so that the preview shows it before the install:
    // every hook command and every MCP server's command line (or address), verbatim from its
    // files with the plugin root being its folder in the store. Empty for remote entries, whose
    // files are fetched only by the install.
    std::vector<HookEntry> hook_commands;
    struct McpCommand {
        std::string name;
        std::string what;
    };
    std::vector<McpCommand> mcp_commands;
    // Binds an install to this preview: for a local plugin, the digest of its name and of every
    // folder and regular file that the install copies (paths, modes and bytes); for a remote
    // entry, of its name and path. Empty when the files changed while they were read or are
    // too many to read, and such a candidate cannot be installed.
    std::string fingerprint;

    OrderedJson to_json() const;
};

// The plugin at `path_text` inside `source`: the folder must resolve (links followed) inside the
// resolved source and look like a plugin, and its name (the manifest's, else `default_name`)
// must be valid. `path` keeps the text as given; its commands are shown as they will run from
// its folder inside `store`.
std::optional<PluginCandidate> resolve_local_candidate(const std::filesystem::path& source, const std::string& path_text,
                                                       const std::string& default_name,
                                                       const std::set<std::string>& installed,
                                                       const std::filesystem::path& store);

// One plugin (a manifest, or components without a marketplace file), else the marketplace's
// entries in order; unsafe or broken entries are left out.
std::vector<PluginCandidate> read_plugin_source(const std::filesystem::path& home, const std::filesystem::path& source);

struct CloneLimits {
    std::chrono::milliseconds run_limit;     // the longest one clone may take
    std::chrono::seconds staging_keep;       // clones older than this are deleted by the next fetch
};

// `git clone --depth 1 [--branch ref] -- url target` into a new folder of `plugins/.staging`,
// after deleting the clones older than `staging_keep` (links are removed, never followed).
// Git runs in its own session with no terminal input and GIT_TERMINAL_PROMPT=0. Failures:
// "git не установлен", "не удалось скачать: {git's standard error}", and on the limit
// "не удалось скачать: git не уложился в отведённое время" with git's tree killed.
Result<std::filesystem::path> git_clone_plugin(const std::filesystem::path& home, const std::string& url,
                                               const std::optional<std::string>& ref, const CloneLimits& limits);

struct PluginPreview {
    std::string source;
    std::vector<PluginCandidate> plugins;

    OrderedJson to_json() const;
};

// The plugins of a source text: a folder path, or a git address that is cloned first. Git
// addresses are "https://", "ssh://" or scp-like "user@host:path"; any other scheme (plain
// http, git, file, a "transport::" address) is refused before git runs.
Result<PluginPreview> preview_plugin_source(const std::filesystem::path& home, std::string_view source,
                                            const CloneLimits& limits);

// Installs the candidate of `source` whose path equals `path`: a remote one is cloned first.
// The copy goes to a work folder, then replaces the installed folder of that name; a disabled
// plugin stays disabled. `fingerprint` is the candidate's from the preview the user saw: the
// copy must give the same one, else nothing is installed ("файлы плагина изменились после
// просмотра — посмотрите его снова"); without one nothing is installed either.
Result<PluginInfo> install_plugin(const std::filesystem::path& home, const std::string& source, const std::string& path,
                                  const std::optional<std::string>& fingerprint, const CloneLimits& limits);

}  // namespace kavra::ext
