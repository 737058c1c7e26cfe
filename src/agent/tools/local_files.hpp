#pragma once

#include <filesystem>

#include "agent/tools/file_ops.hpp"

namespace kavra {
class Runtime;
}

namespace kavra::agent {

// The local file operations of a run: one root folder (the project folder, else the home
// folder); stat, read and write run on the runtime's blocking pool.
class LocalFiles final : public FileOps {
public:
    LocalFiles(Runtime& runtime, std::filesystem::path root);

    std::filesystem::path resolve(std::string_view text) const override;
    bool is_inside(const std::filesystem::path& path) const override;
    bool is_local() const override { return true; }
    const std::filesystem::path& root() const override { return root_; }
    boost::asio::awaitable<FileResult<FileStat>> stat(std::filesystem::path path) const override;
    boost::asio::awaitable<FileResult<std::string>> read(std::filesystem::path path) const override;
    boost::asio::awaitable<Result<void>> write(std::filesystem::path path, std::string bytes) const override;

    // The runtime whose blocking pool the run's local file work uses (Glob and Grep too).
    Runtime& runtime() const { return runtime_; }

private:
    Runtime& runtime_;
    std::filesystem::path root_;
};

// Blocking helpers behind LocalFiles (usable from the blocking pool directly).
FileResult<FileStat> stat_local_file(const std::filesystem::path& path);
// Through read_user_file: never waits on a FIFO, refuses what is not a regular file
// (not_regular, a folder is_directory) and gives too_large past local_read_limit_bytes.
FileResult<std::string> read_local_file(const std::filesystem::path& path);

}  // namespace kavra::agent
