#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"
#include "workspace/git/git_run.hpp"

// The changes tab of the git panel: one file's diff, staging, discarding, committing and
// pushing. Every function blocks.
namespace kavra::workspace {

// The diff of one file: an untracked one against nothing, else the index against HEAD
// (`staged`) or the working tree against the index. Cut at the panel's text limit.
Result<std::string> git_diff(const std::string& repo, const std::string& path, bool staged, bool untracked,
                             const GitRunLimits& limits);

// "stage", "unstage" or "discard" of `paths`; "discard" also deletes the `untracked` files
// (only inside the repository, never a folder). "неизвестное действие {}" for another action,
// before anything runs.
Result<void> git_files(const std::string& repo, const std::string& action, const std::vector<std::string>& paths,
                       const std::vector<std::string>& untracked, const GitRunLimits& limits);

// Commits with the trimmed message (everything first with `all`) and answers the new commit's
// short hash.
Result<std::string> git_commit(const std::string& repo, const std::string& message, bool all,
                               const GitRunLimits& limits);

// Pushes; a branch without upstream is pushed once more with "-u origin {branch}".
Result<std::string> git_push(const std::string& repo, const GitRunLimits& limits);

}  // namespace kavra::workspace
