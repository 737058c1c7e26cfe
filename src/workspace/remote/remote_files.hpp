#pragma once

#include <memory>
#include <string>

#include "agent/tools/file_ops.hpp"
#include "workspace/remote/remote_runner.hpp"

namespace kavra::workspace {

// The run's file operations on a remote target: each of stat, read and write is one shell
// command through the runner, with a limit of 60 seconds. Paths are POSIX texts; `resolve`
// expands "~" against the remote home and joins relative texts to the project folder;
// `is_inside` is lexical. Read-only after construction and shared by the run's tools.
class RemoteFiles final : public agent::FileOps {
public:
    RemoteFiles(std::shared_ptr<RemoteRunner> runner, RemoteTarget target, std::string folder, std::string home);

    std::filesystem::path resolve(std::string_view text) const override;
    bool is_inside(const std::filesystem::path& path) const override;
    bool is_local() const override { return false; }
    const std::filesystem::path& root() const override { return root_; }
    boost::asio::awaitable<agent::FileResult<agent::FileStat>> stat(std::filesystem::path path) const override;
    boost::asio::awaitable<agent::FileResult<std::string>> read(std::filesystem::path path) const override;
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
agent::FileResult<agent::FileStat> parse_remote_stat(const RemoteOutput& output);

}  // namespace kavra::workspace
