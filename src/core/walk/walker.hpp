#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/walk/glob_pattern.hpp"
#include "core/walk/ignore_rules.hpp"

// The file walker shared by Glob, Grep, file search and listing: the regular files below a
// folder, with the ignore rules a developer expects (git's and ".ignore" files).
namespace kavra::walk {

enum class WalkStep { go_on, stop };

// What a yielded entry is (links are never followed, so a link is a link).
enum class WalkKind { file, folder, link, other };

// One yielded file. The views live until the visitor returns.
struct WalkEntry {
    std::string_view path;      // the root as given, "/" and the relative path
    std::string_view relative;  // "/"-separated, relative to the root
    std::string_view name;      // the last component
    WalkKind kind = WalkKind::file;
};

struct WalkSettings {
    // Names beginning with "." are skipped with their contents.
    bool skip_hidden = true;
    // ".gitignore" (inside a git work tree), ".ignore", ".git/info/exclude" and the global
    // excludes file, in the walked folders and the folders above the root.
    bool use_ignore_files = true;
    // Each folder's entries in byte order of their names; off, in the order the system lists
    // them (cheaper, for callers that sort or count themselves).
    bool sorted = true;
    // The root's own entries are at depth 1; none: no limit.
    std::optional<std::size_t> max_depth;
    // Override globs (IgnoreRules::overrides), matched against paths relative to the root;
    // they decide before every ignore file.
    const IgnoreRules* overrides = nullptr;
    // When set and not empty, only files whose name matches one of these are yielded.
    const std::vector<GlobPattern>* file_types = nullptr;
    // Every kept entry is yielded, not only regular files: folders (before their contents,
    // also at the depth limit), links and special files. A listing builds its set of kept
    // entries this way, and a counted search counts every entry it passes.
    bool every_kind = false;
};

// The global excludes file of the user's git: `core.excludesFile` of ~/.gitconfig, else of
// $XDG_CONFIG_HOME/git/config (or ~/.config/git/config), else $XDG_CONFIG_HOME/git/ignore
// (or ~/.config/git/ignore). Reads HOME and XDG_CONFIG_HOME; none when HOME is unset and no
// XDG folder is set.
std::optional<std::filesystem::path> global_excludes_file();

// Calls `visit` for every regular file below `root`, depth first (with `sorted`, in byte order
// of the names within each folder); stops early when `visit` says so. A root that is a regular file is
// yielded as it is, with no filter; a root that is neither gives nothing. Links are neither
// followed nor yielded; FIFOs, sockets and devices are never yielded; folders and files that
// cannot be read are skipped. An ignored folder is not entered. Blocking; call it on the
// blocking pool.
void walk_files(const std::filesystem::path& root, const WalkSettings& settings,
                const std::function<WalkStep(const WalkEntry&)>& visit);

}  // namespace kavra::walk
