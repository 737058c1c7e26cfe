#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chats/records.hpp"
#include "core/result.hpp"

namespace kavra::chats {

// What tells one version of a file from another without reading it: its device and inode (a
// file replaced by rename is another inode), its length and its last-write and last-change
// times in nanoseconds.
struct FileVersion {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::uint64_t modified = 0;
    std::uint64_t changed = 0;

    friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

// Every file access of the chat store goes through this seam, so tests can count accesses and
// inject faults. Implementations must be safe to call from several threads at once: the store
// calls them under its lock, except for the content reads of a search.
class ChatFiles {
public:
    virtual ~ChatFiles() = default;

    // The whole file as bytes. A missing file gives ErrorCode::not_found; other failures
    // ErrorCode::io. The message is the system's error text.
    virtual Result<std::string> read(const std::filesystem::path& path) = 0;

    // Like `read`, but none when the file holds exactly `known`: a caller that remembers what it
    // wrote last learns that nothing changed without a copy of the bytes. The default reads the
    // whole file and compares.
    virtual Result<std::optional<std::string>> read_unless(const std::filesystem::path& path, std::string_view known)
    {
        auto bytes = read(path);
        if (!bytes)
            return std::move(bytes).error();
        if (*bytes == known)
            return std::optional<std::string>();
        return std::optional<std::string>(std::move(*bytes));
    }

    // The names of the folder's entries (raw bytes, no "." or ".."; entries that cannot be
    // read are passed over). A missing folder gives ErrorCode::not_found.
    virtual Result<std::vector<std::string>> list(const std::filesystem::path& folder) = 0;

    // The stamp of a file, following links; zeros when its metadata cannot be read.
    virtual Stamp stamp(const std::filesystem::path& path) = 0;

    // The version of a file, following links; none when it cannot be told (the default: callers
    // then compare the bytes).
    virtual std::optional<FileVersion> version(const std::filesystem::path&) { return std::nullopt; }

    // `write_atomic` of the core store helpers.
    virtual Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes) = 0;

    // Replaces a file that is only a cache of other files (index.json): whole, by rename, like
    // `write_atomic`, but without waiting for the disk. A power loss may leave the old content
    // or, on file systems that do not order the rename after the data, a damaged file; readers
    // of such a file check it against the files it caches and rebuild it. The default is
    // `write_atomic`.
    virtual Result<void> write_cache(const std::filesystem::path& path, std::string_view bytes)
    {
        return write_atomic(path, bytes);
    }

    // Appends `bytes` to a file (created when missing) and waits until they are on the disk.
    // A failure may leave part of them appended. The default reads the file and replaces it
    // whole.
    virtual Result<void> append_synced(const std::filesystem::path& path, std::string_view bytes)
    {
        auto old = read(path);
        if (!old && old.error().code != ErrorCode::not_found)
            return std::move(old).error();
        std::string whole = old ? std::move(*old) : std::string();
        whole.append(bytes);
        return write_atomic(path, whole);
    }

    // Removes one file. A missing file gives ErrorCode::not_found.
    virtual Result<void> remove(const std::filesystem::path& path) = 0;
};

// The seam over the real disk.
std::shared_ptr<ChatFiles> make_disk_chat_files();

}  // namespace kavra::chats
