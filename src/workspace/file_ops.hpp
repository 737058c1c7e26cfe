#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

// The file operations of a working folder, local or remote, as one table. The agent's runs use
// it for their execution target (the file tools and the guard share one), and the remote
// workspace implements it; it lives here, below both, so neither includes the other for it.
namespace kavra::workspace {

// A file's stamp: its modification time (nanoseconds on a local file, seconds remotely).
using FileStamp = std::chrono::system_clock::time_point;

struct FileStat {
    std::uint64_t size = 0;
    std::optional<FileStamp> modified;  // always present locally; absent when a remote stat cannot tell
    bool is_dir = false;
};

// Why a stat or read failed: the tools tell "not found" apart from every other failure.
// not_regular (a device, FIFO or socket) and too_large come from local reads only.
enum class FileErrorKind { not_found, is_directory, not_regular, too_large, other };

// The most a local read returns: the file tools' own 20 MB limit. A longer file, even one
// that grew after its size was checked, gives FileErrorKind::too_large.
inline constexpr std::uint64_t local_read_limit_bytes = 20'971'520;

struct FileError {
    FileErrorKind kind = FileErrorKind::other;
    std::string message;  // the system's or the remote side's text; empty for the kinds the tools word themselves
};

// The error's own text, or the system's text for its kind.
std::string file_error_text(const FileError& error);

// A value or a FileError.
template<typename T>
class [[nodiscard]] FileResult {
public:
    // Empty: a general failure without a text (the pool's and co_spawn's placeholder).
    FileResult() = default;
    FileResult(T value)  // NOLINT
        : value_(std::move(value))
    {
    }
    FileResult(FileError error)  // NOLINT
        : error_(std::move(error))
    {
    }
    bool has_value() const { return value_.has_value(); }
    explicit operator bool() const { return has_value(); }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    const FileError& error() const { return error_; }

private:
    std::optional<T> value_;
    FileError error_;
};

// Where the target really puts one path (FileOps::place).
struct PlacedFile {
    bool inside = false;              // the inside test, links followed
    std::optional<std::string> real;  // the path with every link followed; none when not reported
    // A regular file with more than one link, another of which lies under the project's git
    // folders: writing it changes that file.
    bool shares_git_file = false;
};

// The answer of FileOps::place: one entry per path, in order, and the project's repository
// folders as the target resolves them.
struct Placement {
    std::vector<PlacedFile> paths;
    std::string git_dir;     // the project's git folder, links followed; empty when none or not reported
    std::string common_dir;  // a linked worktree's shared git folder; empty when none
};

// The six operations, in this order: resolve, is_inside, is_local, stat, read, write; and
// place, the inside test placed by the target itself.
// Created once per run and shared read-only by everything the run does; thread-safe.
class FileOps {
public:
    virtual ~FileOps() = default;

    // A path text as the model wrote it, made into a path of the target.
    virtual std::filesystem::path resolve(std::string_view text) const = 0;
    // Whether a resolved path lies inside the project folder (the permission side's test).
    virtual bool is_inside(const std::filesystem::path& path) const = 0;
    virtual bool is_local() const = 0;
    // Each resolved path where the target really puts it: every link followed (the last one
    // too) and a path that does not exist yet placed through its nearest existing parent; its
    // inside test from there, and the project's git folders as the target finds them. A path
    // the target cannot place counts as outside. The permission side awaits it before
    // deciding on a remote target. This default answers with is_inside alone, which on the
    // local table already follows links (the local guard looks at the repository itself).
    virtual boost::asio::awaitable<Placement> place(std::vector<std::filesystem::path> paths) const;
    // The working folder: the local project folder (or the home folder), or the remote folder.
    virtual const std::filesystem::path& root() const = 0;

    // Asynchronous; local work runs on the blocking pool. Links are followed.
    virtual boost::asio::awaitable<FileResult<FileStat>> stat(std::filesystem::path path) const = 0;
    // The whole file's bytes. A local read opens without waiting for a writer, refuses
    // anything but a regular file (not_regular) and stops past local_read_limit_bytes
    // (too_large).
    virtual boost::asio::awaitable<FileResult<std::string>> read(std::filesystem::path path) const = 0;
    // Creates missing parent folders and replaces the content; the error's message is the
    // Russian text for the model.
    virtual boost::asio::awaitable<Result<void>> write(std::filesystem::path path, std::string bytes) const = 0;
};

}  // namespace kavra::workspace
