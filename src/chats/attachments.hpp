#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "chats/records.hpp"
#include "core/result.hpp"

// Finding and reading the stored copies of attached files. Every function blocks on file work,
// takes no lock and may be called while the chat store holds its own.
namespace kavra::chats {

// The most an attachment may hold (50 MB); exactly this much is accepted.
inline constexpr std::uint64_t attachment_limit_bytes = 52'428'800;

struct CappedFile {
    std::string bytes;     // empty when too big
    bool too_big = false;  // the file holds more than attachment_limit_bytes
};

// Reads a file, stopping one byte past the limit. Others may go on writing or deleting the file
// meanwhile. The error's message is the system's text.
Result<CappedFile> read_file_capped(const std::filesystem::path& path);

// The canonical path of an attachment's stored file: strictly inside the canonical `folder` and
// a regular file; a record still naming an older folder called `attachments` finds the file of
// the same name here. None when the file is gone from the folder. Errors (Russian, naming the
// attachment's `name`): "папка вложений: …" when the folder cannot be created or resolved,
// "вложение «…»: …" when the path cannot be resolved, and "вложение «…» лежит вне папки
// вложений приложения" for anything outside the folder or not a regular file. Creates the
// folder when it is missing.
Result<std::optional<std::filesystem::path>> resolve_attachment(const std::filesystem::path& folder,
                                                                const Attachment& attachment);

// The bytes of an attachment's stored file (see resolve_attachment); the file is opened
// without following a link and must still be a regular file on the open descriptor. Adds the
// errors "вложение «…» больше 50 МБ" and "вложение «…»: …" for read failures.
Result<std::optional<std::string>> read_attachment(const std::filesystem::path& folder,
                                                   const Attachment& attachment);

}  // namespace kavra::chats
