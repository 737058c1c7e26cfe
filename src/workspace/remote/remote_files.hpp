#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/timing.hpp"
#include "workspace/file_ops.hpp"
#include "workspace/remote/remote_runner.hpp"

namespace kavra::workspace {

// The run's file operations on a remote target: each of stat, read and write is one shell
// command through the runner, within `limit` (the Timing's remote_file_limit). A write never
// truncates the old file before all new bytes have arrived: they are staged in a temporary
// ".kavra-XXXXXX" beside the target, checked for size, then moved over it (or copied into it
// where a move would break a link); where the folder takes no new file but the target may be
// written, they are staged in the temporary folder and copied into it. Paths are POSIX texts; `resolve`
// expands "~" against the remote home and joins relative texts to the project folder;
// `is_inside` is lexical, and `place` adds where the target's links really lead and the
// project's git folders (one command for the project folder and all the paths). Read-only after construction and shared
// by the run's tools.
class RemoteFiles final : public FileOps {
public:
    RemoteFiles(std::shared_ptr<RemoteRunner> runner, RemoteTarget target, std::string folder, std::string home,
                std::chrono::milliseconds limit = Timing::defaults().remote_file_limit);

    std::filesystem::path resolve(std::string_view text) const override;
    bool is_inside(const std::filesystem::path& path) const override;
    bool is_local() const override { return false; }
    boost::asio::awaitable<Placement> place(std::vector<std::filesystem::path> paths) const override;
    const std::filesystem::path& root() const override { return root_; }
    boost::asio::awaitable<FileResult<FileStat>> stat(std::filesystem::path path) const override;
    boost::asio::awaitable<FileResult<std::string>> read(std::filesystem::path path) const override;
    boost::asio::awaitable<Result<void>> write(std::filesystem::path path, std::string bytes) const override;

    const RemoteTarget& target() const { return target_; }
    const std::string& home() const { return home_; }

private:
    std::shared_ptr<RemoteRunner> runner_;
    RemoteTarget target_;
    std::string folder_;
    std::string home_;
    std::filesystem::path root_;
    std::chrono::milliseconds limit_;
};

// The shell text of a safe write of `size_bytes` bytes (fed on standard input) to `path`, whose
// folder is `folder`; both are spliced quoted.
std::string remote_write_command(std::string_view path, std::string_view folder, std::size_t size_bytes);

// What a failed write script ends its stderr with: a line of this mark followed by the staging
// file's name.
inline constexpr std::string_view remote_staging_mark = "__KAVRA_STAGED__";
// A failed write's stderr as the user sees it: the staging line taken off, and every mention of
// the staging file turned into the target's name.
std::string write_error_text(std::string_view stderr_text, std::string_view target);

// What the placement command reports (see remote_placement_command).
struct RemotePlacement {
    struct Path {
        std::optional<std::string> real;  // none where the target could not tell
        bool shares_git_file = false;
    };
    std::optional<std::string> project;  // the project folder with its links followed
    std::string git_dir;                 // empty when none was found
    std::string common_dir;              // empty when none
    std::vector<Path> paths;
};

// The shell text of one command that places the project folder and `paths` on the target.
// It prints, each answer ended by a NUL: for the project "r" and its real path (every link
// followed) or "?"; "g" and the project's git folder as git finds it (the nearest ".git" at
// or above the project, a folder or a file "gitdir: <path>", links followed), "g" alone when
// none; "c" and the git folder's common folder ("commondir"), "c" alone when none; then for
// each path its "r…" or "?", followed by "h" when it is a regular file with more than one
// link whose inode is also a file's under those git folders. Paths are spliced quoted as the
// script's arguments.
std::string remote_placement_command(const std::string& project, const std::vector<std::string>& paths);

// Reads that answer for `count` paths; nothing when it does not have exactly that form.
std::optional<RemotePlacement> parse_remote_placement(std::string_view answer, std::size_t count);

// Reads the answer of the remote stat command (see RemoteFiles::stat).
FileResult<FileStat> parse_remote_stat(const RemoteOutput& output);

// A remote path text: trimmed; "/…" kept; "~" the remote home; "~/rest" home + "/" + rest;
// anything else (also "") the project folder + "/" + text; then normalize_posix_path.
std::string expand_remote_path(std::string_view folder, std::string_view home, std::string_view text);

}  // namespace kavra::workspace
