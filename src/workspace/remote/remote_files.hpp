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
// `is_inside` is lexical, and `are_inside` adds where the target's links really lead (one
// command for the project folder and all the paths). Read-only after construction and shared
// by the run's tools.
class RemoteFiles final : public FileOps {
public:
    RemoteFiles(std::shared_ptr<RemoteRunner> runner, RemoteTarget target, std::string folder, std::string home,
                std::chrono::milliseconds limit = Timing::defaults().remote_file_limit);

    std::filesystem::path resolve(std::string_view text) const override;
    bool is_inside(const std::filesystem::path& path) const override;
    bool is_local() const override { return false; }
    boost::asio::awaitable<std::vector<bool>> are_inside(std::vector<std::filesystem::path> paths) const override;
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

// The shell text that prints where each of `paths` really leads on the target, each answer
// ended by a NUL: "r" and the path with every link followed, or "?" when it cannot be told.
// The paths are spliced quoted as the script's arguments.
std::string remote_real_paths_command(const std::vector<std::string>& paths);

// Reads that answer: one entry per path (none where the target could not tell), or nothing at
// all when the answer does not have exactly `count` entries of that form.
std::optional<std::vector<std::optional<std::string>>> parse_remote_real_paths(std::string_view answer,
                                                                               std::size_t count);

// Reads the answer of the remote stat command (see RemoteFiles::stat).
FileResult<FileStat> parse_remote_stat(const RemoteOutput& output);

// A remote path text: trimmed; "/…" kept; "~" the remote home; "~/rest" home + "/" + rest;
// anything else (also "") the project folder + "/" + text; then normalize_posix_path.
std::string expand_remote_path(std::string_view folder, std::string_view home, std::string_view text);

}  // namespace kavra::workspace
