#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// A repository's own folder is found by identity, not by its name: git keeps it wherever a
// ".git" file points (a separate git folder, a worktree, a submodule), a worktree shares the
// settings and hooks of its main repository's folder, and a file there may have a second name
// anywhere on the same device. git runs the hooks and follows the settings kept there, so the
// guard treats every way into those folders alike.
namespace kavra::guard {

// The folders git uses for one working tree, every link followed.
struct RepositoryFolders {
    std::string git_dir;     // the git folder: ".git" itself, or where a ".git" file points
    std::string common_dir;  // a linked worktree's shared folder ("commondir"); empty when none
};

// The git folder a ".git" file names: its first line is "gitdir: <path>", a relative path
// counting from `folder` (the folder holding the file). Trailing line ends are dropped, as git
// drops them. Nothing when the text has another form. The result is joined, not normalised.
std::optional<std::string> gitdir_file_target(std::string_view text, std::string_view folder);

// The repository `folder` (absolute, links followed) belongs to, as git's own discovery finds
// it: the nearest folder, `folder` itself or a parent, holding a ".git" folder or a ".git"
// file whose target is a folder; then the common folder when the git folder names one.
// Reads the file system only (stat, two small files); starts no program.
std::optional<RepositoryFolders> find_repository(const std::string& folder);

// Decides whether a path reaches a repository's own folder by identity. Shared read-only by
// the guard's analyses; an implementation that caches does so under its own lock.
class RepositoryBoundary {
public:
    virtual ~RepositoryBoundary() = default;
    // `path` is the resolved path as written; `real` is it with every link followed where the
    // caller knows that (a local run), otherwise none. `project_dir` is the run's project
    // folder. True when the path reaches the git folder or the common folder of the
    // project's repository or of the repository of the path's own folder, or names a file
    // that is also a file there (a hard link).
    virtual bool reaches(std::string_view path, const std::optional<std::string>& real,
                         std::string_view project_dir) const = 0;
};

// The boundary of a local run: one per run, shared by its calls and its sub-agents. Each
// folder's repository is looked up once per run; the files of a git folder are listed once
// per run, and only when a path with more than one link is asked about. The listing leaves
// out folders named "objects": their files are content-addressed data that git writes once
// and checks by hash, nothing there is run or read as a setting, and they are the bulk of a
// repository. When the listing stops at its size limit, every file with more than one link
// on that device counts as reaching the folder.
std::shared_ptr<RepositoryBoundary> make_local_repository_boundary();

// What a remote target reported for one call's own paths, with the project's git folders as
// it resolves them.
struct PlacedPath {
    std::string real;               // the path with every link followed
    bool shares_git_file = false;   // a file with more than one link, one of them under the git folders
};
struct PlacedRepository {
    std::map<std::string, PlacedPath, std::less<>> paths;  // by the resolved path as written
    std::string git_dir;     // empty when the project has no repository or the target could not tell
    std::string common_dir;  // empty when none
};

// The boundary of a remote call: answers for the placed paths from the report; any other
// path (a guarded shell command's) is left to the ".git" text test.
std::shared_ptr<const RepositoryBoundary> make_placed_repository_boundary(PlacedRepository placed);

}  // namespace kavra::guard
