#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/captured_run.hpp"
#include "core/child_process.hpp"
#include "core/result.hpp"
#include "workspace/remote/remote_target.hpp"

// Running the outside program `git` for the git panel, on a local folder or on a remote project.
// Every function here blocks: call it on the blocking pool.
namespace kavra::workspace {

// The texts of git that reach the panel (a commit, a diff) are cut at this many bytes.
inline constexpr std::size_t git_text_limit_bytes = 400000;
// What is read of such a text before the rest is dropped: a few bytes past the limit, so a
// cut is still seen and a character straddling the limit is still whole.
inline constexpr std::size_t git_text_keep_bytes = git_text_limit_bytes + 4;

// Ends the git runs of one job from another thread (its caller went away): the local run going
// on has its process tree killed, and a later one fails before it starts. Thread-safe.
class GitStop {
public:
    void stop();
    bool stopped() const;
    // Notes the local run that has just started; false, noting nothing, once stopped.
    bool watch(const std::shared_ptr<process::PidSlot>& slot);

private:
    mutable std::mutex mutex_;
    bool stopped_ = false;
    std::weak_ptr<process::PidSlot> running_;
};

// How one git run is bounded.
struct GitRunLimits {
    // A remote run gives up after this long (the read-only calls of the panel); none: no limit.
    std::optional<std::chrono::milliseconds> remote_limit;
    // A local run has its process tree killed after this long; none: no limit.
    std::optional<std::chrono::milliseconds> local_limit;
    // Ends the local runs from outside; none: only their own end or limit does.
    std::shared_ptr<GitStop> stop;
    // Keep only the first bytes of stdout and read the rest into nothing (show and diff texts);
    // none: the runner's usual cap, past which the run fails.
    std::optional<std::size_t> keep_first_bytes;
};

// Variables (name, value) set for one git run besides the inherited environment.
using GitEnv = std::vector<std::pair<std::string, std::string>>;

// What a local git run gave back, or why it did not start.
using GitLocalOutput = process::CapturedOutput;

// Starts `git` (bare name, found through PATH) in `folder` with the inherited environment
// plus `env`, no terminal and stdin on /dev/null, and waits for its end. Past `local_limit` its
// process tree is killed and the run fails with ErrorCode::timed_out "git {sub} не закончился
// за {N} с — остановлен"; once `stop` is stopped it fails with ErrorCode::cancelled. Start
// failures keep ChildProcess's codes (ErrorCode::not_found when there is no git).
Result<GitLocalOutput> run_git_process(const std::string& folder, const std::vector<std::string>& args,
                                       const GitEnv& env, const GitRunLimits& limits);

// Runs git with `args` in `repo`: a local folder, or a remote project URI whose path is the
// working folder. Exit 0 gives stdout as text (invalid UTF-8 replaced, not trimmed); another
// exit gives `git_failure_text`. Fails with
// "git не установлен" when git is missing here, "git: {system text}" for another start
// failure, and the remote runner's texts for a remote target.
Result<std::string> run_git(const std::string& repo, const std::vector<std::string>& args,
                            const GitRunLimits& limits = {});

// The same on a remote project: "cd {path} && GIT_PAGER=cat GIT_TERMINAL_PROMPT=0 LC_ALL=C
// {env} git {args}" with every value quoted, run with `run_remote_blocking`; the exit codes in
// `accepted` count as success besides 0. `env` (name, value) is set for git on the far side.
Result<std::string> run_git_remote(const RemotePath& path, const std::vector<std::string>& args,
                                   const std::vector<int>& accepted, const GitRunLimits& limits = {},
                                   const GitEnv& env = {});

// Runs git with `args` in `repo` as `run_git` does, for a run that only reads the repository:
// the arguments behind `read_only_git_args`, the environment with `read_only_git_env`.
Result<std::string> run_git_read(const std::string& repo, std::vector<std::string> args,
                                 const GitRunLimits& limits = {});

// `args` behind the settings that keep a run which only reads the repository (status, diff,
// log, show, the branch list) from starting any program the repository's own configuration
// names: no fsmonitor hook or daemon, no hooks (a status that refreshes the index would run
// post-index-change), no pager, no credential helper, no signature program, and a submodule's
// change shown as its commits (a diff inside the submodule would run that submodule's own
// external diff and textconv, which the outer run's options do not reach). Diffs, logs and
// shows add "--no-ext-diff" and "--no-textconv" themselves. Runs that change the repository
// (commit, add, restore, switch, push) keep the user's configuration and hooks. Filter drivers
// stay, wherever they are named: git-lfs cleans files through one, set in the user's or the
// repository's configuration, and a status without it would show every such file as changed.
std::vector<std::string> read_only_git_args(std::vector<std::string> args);

// The environment of a run that only reads: no transport allowed at all. In a partial clone a
// read that needs a missing object would otherwise fetch it from the promisor remote and so
// start whatever the repository names for that (core.sshCommand, remote.<name>.uploadpack, an
// askpass or credential helper, an "ext::" command). git then fails with its own "could not
// fetch … from promisor remote" text, and no fetch or transport starts.
GitEnv read_only_git_env();

// The text of a failed git run: the trimmed stderr; else the trimmed stdout, where some
// commands give their reason (a commit with nothing to commit), its last part when it is long;
// else "git {sub} завершился с кодом {code}".
std::string git_failure_text(std::string_view stderr_text, std::string_view stdout_text,
                             const std::vector<std::string>& args, int status);

// Output bytes as text: invalid UTF-8 replaced by U+FFFD.
std::string git_text_of(std::string bytes);

// The text of a local run killed at its limit: "git {sub} не закончился за {N} с — остановлен",
// the limit in whole seconds, rounded up.
std::string git_timeout_text(const std::vector<std::string>& args, std::chrono::milliseconds limit);

// The sub-command of a git argument list: the first argument after the leading "-c" settings.
std::string git_sub_command(const std::vector<std::string>& args);

// A text longer than the limit, cut at the last character boundary at or below it and
// followed by "\n… дифф обрезан"; a shorter one unchanged. `text` is valid UTF-8.
std::string cut_git_text(std::string text);

// The remote project of a `repo` argument, none for a local folder.
std::optional<RemotePath> git_remote_root(const std::string& repo);

}  // namespace kavra::workspace
