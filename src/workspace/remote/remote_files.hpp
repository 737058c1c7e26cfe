#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "workspace/file_ops.hpp"
#include "workspace/remote/remote_runner.hpp"

namespace kavra::workspace {

// The run's file operations on a remote target: each of stat, read and write is one shell
// command through the runner, with a limit of 60 seconds. Paths are POSIX texts; `resolve`
// expands "~" against the remote home and joins relative texts to the project folder;
// `is_inside` is lexical. Read-only after construction and shared by the run's tools.
class RemoteFiles final : public FileOps {
public:
    RemoteFiles(std::shared_ptr<RemoteRunner> runner, RemoteTarget target, std::string folder, std::string home);

    std::filesystem::path resolve(std::string_view text) const override;
    bool is_inside(const std::filesystem::path& path) const override;
    bool is_local() const override { return false; }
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
};

// Reads the answer of the remote stat command (see RemoteFiles::stat).
FileResult<FileStat> parse_remote_stat(const RemoteOutput& output);

// A remote path text: trimmed; "/…" kept; "~" the remote home; "~/rest" home + "/" + rest;
// anything else (also "") the project folder + "/" + text; then normalize_posix_path.
std::string expand_remote_path(std::string_view folder, std::string_view home, std::string_view text);

}  // namespace kavra::workspace
