#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "workspace/git/git_run.hpp"

namespace kavra::workspace {

// One changed file of the status: the path relative to the repository's top folder, the old
// path of a rename or copy, and git's letters for the index and the working tree ("?" for an
// untracked file, "U" for a conflict).
struct GitFile {
    std::string path;
    std::optional<std::string> from;
    std::string index;
    std::string work;

    bool operator==(const GitFile&) const = default;
};

// The state of a project's repository. `repo` is what the other git commands take as their
// repository: the top folder, or for a remote project the URI of that folder. The empty
// status (no repository, no git) has everything null, zero or empty.
struct GitStatus {
    std::optional<std::string> repo;
    std::optional<std::string> branch;
    std::optional<std::string> upstream;
    std::uint32_t ahead = 0;
    std::uint32_t behind = 0;
    std::vector<GitFile> staged;
    std::vector<GitFile> changed;
    std::vector<GitFile> conflicted;
};

// The status as compact JSON text, keys in the order the panel reads them.
std::string git_status_text(const GitStatus& status);

// Reads git's NUL-separated porcelain v2 status (with the branch headers). Records that cannot
// be read are skipped; the parse never fails.
GitStatus parse_git_status(std::string_view output, std::optional<std::string> repo);

// The status of the repository that holds `root` (a local folder or a remote project URI).
// A folder outside git, and a computer without git, give the empty status. Blocks.
Result<GitStatus> git_status(const std::string& root, const GitRunLimits& limits);

}  // namespace kavra::workspace
