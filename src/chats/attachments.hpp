#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "chats/records.hpp"
#include "core/mime_table.hpp"
#include "core/result.hpp"
#include "core/user_file.hpp"

// Storing, finding and reading the copies of attached files. Every function blocks on file work,
// takes no lock and may be called while the chat store holds its own: each stored file gets a
// fresh random name and is never changed afterwards.
namespace kavra::chats {

// The most an attachment may hold (50 MB); exactly this much is accepted.
inline constexpr std::uint64_t attachment_limit_bytes = 52'428'800;
// The most a file fetched from the service's site may hold (512 MB).
inline constexpr std::uint64_t site_attachment_limit_bytes = 536'870'912;

// The display name of an attached file: the text after the last "/" or "\", without control
// characters, trimmed of white space, at most 200 characters; "файл" when nothing is left.
// Invalid UTF-8 becomes U+FFFD first.
std::string attachment_file_name(std::string_view name);

// The file-system-safe form of a display name used in the stored file's name: control
// characters and <>:"/\|?* become "_", white space and dots go from both ends ("file" when
// nothing is left), and at most 100 characters remain, keeping an extension of 1 to 16
// characters.
std::string safe_attachment_name(std::string_view display_name);

// The type for a name's extension, from the program's one table.
using kavra::mime_for_name;

// The type stored with an attachment: `given` up to its first ";", trimmed, ASCII lower-cased,
// when it looks like a type (type/subtype of ASCII letters, digits and "+-.") and is not
// "application/octet-stream"; otherwise the type of `display_name`'s extension.
std::string attachment_mime(std::string_view given, std::string_view display_name);

// Stores `bytes` as a new file of `folder` (created when missing) named by a new random id, a
// hyphen and the safe name, with an atomic write, and returns its record. Fails with
// "не удалось сохранить вложение «{display name}»: {system text}"; no file remains then.
Result<Attachment> save_attachment(const std::filesystem::path& folder, std::string_view name,
                                   std::string_view mime, std::string_view bytes);

// The same after the 50 MB check: "файл «{display name}» больше 50 МБ".
Result<Attachment> save_attachment_checked(const std::filesystem::path& folder, std::string_view name,
                                           std::string_view mime, std::string_view bytes);

// How a local file is read; tests count what is read through it.
using UserFileReader = std::function<UserFileRead(const std::filesystem::path&, std::uint64_t cap_bytes)>;

// Stores a copy of a file of the local disk, named by its last path component (the label).
// Its metadata is checked before a byte is read: "файл «{label}» не найден", "«{label}» — это
// папка, а не файл", "«{label}» — это не обычный файл" (a FIFO or a device, which could block
// or never end), "файл «{label}» больше 50 МБ", and "«{label}»: {system text}" for other
// failures.
Result<Attachment> attach_local_file(const std::filesystem::path& folder, const std::filesystem::path& path,
                                     const UserFileReader& read);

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
