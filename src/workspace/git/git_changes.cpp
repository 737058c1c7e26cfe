/*
 * Builds and runs the git commands behind viewing, staging, discarding, committing and pushing
 * changes. Each operation checks its input, runs git through the shared run helpers and passes the
 * first failure straight back, so later steps do not run after an earlier one failed. Git handles
 * the tracked files; untracked files of a discard are deleted here, by system calls for a local
 * repository and by a shell command for a remote one. Steps already done are not rolled back when
 * a later one fails.
 */
#include "workspace/git/git_changes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/text.hpp"
#include "workspace/remote/remote_run.hpp"
#include "core/shell_quote.hpp"

namespace kavra::workspace {

namespace {

namespace fs = std::filesystem;

// True when a relative path given by the panel names something below the repository: not
// absolute and without a ".." component.
bool git_path_stays_below(std::string_view path)
{
    if (path.empty() || path.front() == '/')
        return false;
    // Looks at one component per round; with no slash left, substr takes the whole rest. "a/../b"
    // is refused at its second component, while "a..b" passes because only an exact ".." counts.
    while (true) {
        const auto slash = path.find('/');
        if (path.substr(0, slash) == "..")
            return false;
        if (slash == std::string_view::npos)
            return true;
        path.remove_prefix(slash + 1);
    }
}

// `inner` equals `outer` or lies below it, component by component.
bool git_lies_within(const fs::path& outer, const fs::path& inner)
{
    // Comparing components rather than characters keeps "/repo2" from counting as part of "/repo".
    // An `inner` shorter than `outer` runs out first and gives false.
    auto in = inner.begin();
    for (auto out = outer.begin(); out != outer.end(); ++out, ++in)
        if (in == inner.end() || *in != *out)
            return false;
    return true;
}

// Deletes the untracked files of a local discard. A path that leaves the repository (also
// through a symlinked folder), a folder and anything that is not there are passed over; a
// symlink itself is removed, never what it points at.
Result<void> delete_local_untracked(const std::string& repo, const std::vector<std::string>& untracked)
{
    std::error_code error;
    // Both sides of the later containment check must be canonical, or a repository reached through
    // a symlink would not match its own files.
    const fs::path top = fs::canonical(repo, error);
    if (error)
        return {};
    for (const auto& path : untracked) {
        if (!git_path_stays_below(path))
            continue;
        const fs::path joined = top / path;
        // A path ending in a slash, such as "dir/", has no file name and so cannot name a file to
        // delete.
        if (!joined.has_filename())
            continue;
        // Only the parent is resolved. Resolving the whole path would follow a symlink in the last
        // place and delete its target instead of the link.
        const fs::path parent = fs::canonical(joined.parent_path(), error);
        if (error || !git_lies_within(top, parent))
            continue;
        const fs::path target = parent / joined.filename();
        struct stat info {};
        // lstat reports on the link itself, which is why symlinks can be told apart and accepted
        // here beside regular files.
        if (::lstat(target.c_str(), &info) != 0 || !(S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)))
            continue;
        // The first failed removal ends the loop; files deleted before it stay deleted.
        if (::unlink(target.c_str()) != 0)
            return Error("не удалось удалить " + path + ": " + system_text(errno));
    }
    return {};
}

// Gathers the accepted names into one command, so a whole discard costs one remote run. Every name
// brings its own leading space and is quoted for the shell; "--" keeps a name that begins with a
// dash from being read as an option.
Result<void> delete_remote_untracked(const RemotePath& remote, const std::vector<std::string>& untracked)
{
    std::string names;
    for (const auto& path : untracked) {
        if (!git_path_stays_below(path))
            continue;
        names += ' ';
        names += sh_quote(path);
    }
    // Without names there is nothing to remove, so the server is not contacted.
    if (names.empty())
        return {};
    // The "&&" matters: if the cd fails, rm must not run on relative names in some other folder.
    auto ran = run_remote_blocking(remote.target, "cd " + sh_quote(remote.path) + " && rm -f --" + names);
    if (!ran)
        return std::move(ran).error();
    if (ran->status != 0)
        return Error("не удалось удалить на сервере: " + std::string(text::trim(ran->stderr_text)));
    return {};
}

}  // namespace

Result<std::string> git_diff(const std::string& repo, const std::string& path, bool staged, bool untracked,
                             const GitRunLimits& limits)
{
    // The caller's limits are const, so the cap on kept output goes into a copy.
    GitRunLimits bounded = limits;
    bounded.keep_first_bytes = git_text_keep_bytes;
    Result<std::string> diff = std::string();
    if (untracked) {
        const std::vector<std::string> args = read_only_git_args(
            {"diff", "--no-color", "--no-ext-diff", "--no-textconv", "--no-index", "--", "/dev/null", path});
        GitEnv env = read_only_git_env();
        if (auto remote = git_remote_root(repo)) {
            // `git diff --no-index` exits with 1 when the files differ, so that code is passed
            // along for the remote run.
            diff = run_git_remote(*remote, args, {1}, bounded, env);
        } else {
            // git ends with 1 when the files differ, which they always do here: whatever
            // the code, stdout is the answer.
            env.emplace_back("GIT_PAGER", "cat");
            auto ran = run_git_process(repo, args, env, bounded);
            if (!ran)
                return Error(ran.error().message);
            diff = git_text_of(std::move(ran->stdout_bytes));
        }
    } else if (staged) {
        diff = run_git_read(repo, {"diff", "--no-color", "--no-ext-diff", "--no-textconv", "--cached", "--", path},
                            bounded);
    } else {
        diff = run_git_read(repo, {"diff", "--no-color", "--no-ext-diff", "--no-textconv", "--", path}, bounded);
    }
    if (!diff)
        return std::move(diff).error();
    return cut_git_text(std::move(*diff));
}

Result<void> git_files(const std::string& repo, const std::string& action, const std::vector<std::string>& paths,
                       const std::vector<std::string>& untracked, const GitRunLimits& limits)
{
    std::vector<std::string> args;
    if (action == "stage")
        args = {"add", "--"};
    else if (action == "unstage")
        args = {"restore", "--staged", "--"};
    else if (action == "discard")
        args = {"restore", "--worktree", "--"};
    else
        return Error("неизвестное действие " + action);
    // "discard" may come with untracked files alone; git is then skipped, since `git restore`
    // refuses to run without a path. Tracked files go first, so a failed restore leaves the
    // untracked ones in place.
    if (!paths.empty()) {
        args.insert(args.end(), paths.begin(), paths.end());
        auto ran = run_git(repo, args, limits);
        if (!ran)
            return std::move(ran).error();
    }
    if (action != "discard" || untracked.empty())
        return {};
    if (auto remote = git_remote_root(repo))
        return delete_remote_untracked(*remote, untracked);
    return delete_local_untracked(repo, untracked);
}

Result<std::string> git_commit(const std::string& repo, const std::string& message, bool all,
                               const GitRunLimits& limits)
{
    const std::string trimmed(text::trim(message));
    if (trimmed.empty())
        return Error("напишите сообщение коммита");
    // The index stays as `add -A` left it if the commit below is then refused, for example by a
    // hook.
    if (all) {
        auto added = run_git(repo, {"add", "-A"}, limits);
        if (!added)
            return std::move(added).error();
    }
    auto committed = run_git(repo, {"commit", "-m", trimmed}, limits);
    if (!committed)
        return std::move(committed).error();
    auto hash = run_git_read(repo, {"rev-parse", "--short", "HEAD"}, limits);
    if (!hash)
        return std::move(hash).error();
    // rev-parse ends its output with a newline, which the trim takes off.
    return std::string(text::trim(*hash));
}

// Tries a plain push first and reads git's error text to decide on a second attempt. Any other
// failure, such as a rejected push, is returned as it came.
Result<std::string> git_push(const std::string& repo, const GitRunLimits& limits)
{
    auto pushed = run_git(repo, {"push"}, limits);
    if (pushed)
        return pushed;
    const std::string& text = pushed.error().message;
    if (text.find("has no upstream branch") == std::string::npos && text.find("no upstream") == std::string::npos)
        return pushed;
    auto branch = run_git_read(repo, {"rev-parse", "--abbrev-ref", "HEAD"}, limits);
    if (!branch)
        return std::move(branch).error();
    // "-u" records the upstream, so the next plain push of this branch succeeds without this
    // detour.
    return run_git(repo, {"push", "-u", "origin", std::string(text::trim(*branch))}, limits);
}

}  // namespace kavra::workspace
