#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "workspace/git/git_run.hpp"

// The history tab and the branch picker of the git panel. Every function that runs git blocks.
namespace kavra::workspace {

// One commit of the history: children come before parents, newest first.
struct GitCommit {
    std::string hash;
    std::vector<std::string> parents;
    std::string author;
    std::int64_t time = 0;  // committer date, Unix seconds
    std::vector<std::string> refs;
    bool head = false;
    std::string subject;
};

// One local branch.
struct GitBranch {
    std::string name;
    bool current = false;
    std::optional<std::string> upstream;
    std::int64_t updated = 0;  // committer date of the tip, Unix seconds
};

// The names of a commit's decoration, and whether HEAD points at it.
struct GitRefs {
    std::vector<std::string> refs;
    bool head = false;
};

// The history and the branch list as compact JSON text, keys in the order the panel reads them.
std::string git_log_text(const std::vector<GitCommit>& commits);
std::string git_branches_text(const std::vector<GitBranch>& branches);

GitRefs parse_git_refs(std::string_view decoration);
std::vector<GitCommit> parse_git_log(std::string_view output);
std::vector<GitBranch> parse_git_branches(std::string_view output);

// At most `limit` commits (bounded to 1–500; none: 100) reachable from HEAD and every local
// branch. A repository without commits gives none.
Result<std::vector<GitCommit>> git_log(const std::string& repo, std::optional<std::uint64_t> limit,
                                       const GitRunLimits& limits);
// The header, message, statistics and patch of one commit, cut at the panel's text limit.
// "неверный коммит" before git runs for anything but 7 to 40 hexadecimal digits.
Result<std::string> git_show(const std::string& repo, const std::string& hash, const GitRunLimits& limits);
// Local branches, most recently committed first.
Result<std::vector<GitBranch>> git_branches(const std::string& repo, const GitRunLimits& limits);
// Switches to the branch `name` (trimmed), or creates it from HEAD with `create`. Refuses a bad
// name, and a plain switch while tracked files have uncommitted changes.
Result<void> git_switch(const std::string& repo, const std::string& name, bool create, const GitRunLimits& limits);

}  // namespace kavra::workspace
