#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ext/hooks/hook_entry.hpp"
#include "mcp/mcp_config.hpp"

// The files of a run's project that run without the user's action: the project files that the
// run's hooks and MCP servers start, and the folder git takes its hooks from when the
// repository's `core.hooksPath` points inside the work tree. Changing one of them changes what
// runs next without anyone being asked, so a write to one asks in every mode but bypass, and no
// "always" rule covers it (like a write into a repository's `.git` folder).
namespace kavra::agent {

class UnattendedFiles {
public:
    // A file, and a folder with everything below it; `source` names what runs it (see
    // `unattended_reason`). Both blocking: the real path behind links is looked up here.
    void add_file(const std::filesystem::path& path, std::string source);
    void add_folder(const std::filesystem::path& folder, std::string source);

    // The reason a write to the resolved path asks, or nothing. Compares the path as written
    // (folded) and, through links, the real one (a blocking look-up on the local disk).
    std::optional<std::string> reason_for(std::string_view path) const;

    bool empty() const { return entries_.empty(); }

private:
    struct Entry {
        std::filesystem::path written;
        std::filesystem::path real;
        bool folder = false;
        std::string source;
    };
    std::vector<Entry> entries_;
};

// "правка файла, который запускается без вашего участия ({source})".
std::string unattended_reason(std::string_view source);

// The last `hooksPath` of the `[core]` section of a git configuration file's text, its value
// unquoted and unescaped as git reads it; nothing when it is not set there (or set empty).
// `include` directives are not followed.
std::optional<std::string> hooks_path_in_config(std::string_view config);

// The folder git takes hooks from in the repository whose work tree holds `folder`, when its
// own configuration (`config`, and `config.worktree` of a linked work tree) sets
// `core.hooksPath` to a folder inside the work tree; a relative value counts from the work
// tree's top. Gives the folder and the value as configured. Blocking file reads, no git process.
struct GitHooksFolder {
    std::filesystem::path path;
    std::string configured;
    std::filesystem::path work_tree;  // the top of the work tree
};
std::optional<GitHooksFolder> work_tree_hooks_folder(const std::filesystem::path& folder);

// What runs during a local run in `project`: its hooks by where they come from, and the MCP
// servers of its effective set.
struct UnattendedSources {
    std::vector<ext::HookEntry> user_hooks;
    std::vector<ext::HookEntry> plugin_hooks;
    std::vector<ext::HookEntry> project_hooks;
    mcp::McpServerSet servers;
};

// The run's set: the project files the hooks' commands and the enabled stdio servers start
// (`files_started_by_command_line`, `files_started_by_program`), and the git hooks folder (with
// the folder above it when it is husky's `_` folder, whose stubs run the hooks kept there).
// Blocking.
UnattendedFiles collect_unattended_files(const std::filesystem::path& project, const UnattendedSources& sources);

}  // namespace kavra::agent
