#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chats/records.hpp"
#include "core/result.hpp"

namespace kavra::chats {

// Every file access of the chat store goes through this seam, so tests can count accesses and
// inject faults. Implementations must be safe to call from several threads at once: the store
// calls them under its lock, except for the content reads of a search.
class ChatFiles {
public:
    virtual ~ChatFiles() = default;

    // The whole file as bytes. A missing file gives ErrorCode::not_found; other failures
    // ErrorCode::io. The message is the system's error text.
    virtual Result<std::string> read(const std::filesystem::path& path) = 0;

    // The names of the folder's entries (raw bytes, no "." or ".."; entries that cannot be
    // read are passed over). A missing folder gives ErrorCode::not_found.
    virtual Result<std::vector<std::string>> list(const std::filesystem::path& folder) = 0;

    // The stamp of a file, following links; zeros when its metadata cannot be read.
    virtual Stamp stamp(const std::filesystem::path& path) = 0;

    // `write_atomic` of the core store helpers.
    virtual Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes) = 0;

    // Removes one file. A missing file gives ErrorCode::not_found.
    virtual Result<void> remove(const std::filesystem::path& path) = 0;
};

// The seam over the real disk.
std::shared_ptr<ChatFiles> make_disk_chat_files();

}  // namespace kavra::chats
