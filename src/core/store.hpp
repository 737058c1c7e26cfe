#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/atomic_file.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

// Helpers shared by every store file under the home folder. All of them block on file input
// and output, hold no lock and keep no state: the store that owns a file serialises its own
// read-modify-write cycles; two writes of one file at once (even from two processes) each
// leave one whole content, never a torn one.
namespace kavra {

// Writes `bytes` to `path` so that the target is always either its old content or the whole
// new one: missing parent folders are created, then write_file_atomic replaces the content
// (a uniquely named temporary file beside the target, flushed, renamed over it, the folder
// flushed so the rename survives a power loss). On failure before the rename the target is
// untouched and no temporary file remains. The error's message is the system's error text
// (callers word it into their own sentence); the detail names the failed step. A failure to
// flush the folder after the rename is reported too, although the new content is then
// already in place. Durability::cached skips both flushes (files that only cache others).
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                          FileAccess access = FileAccess::normal, Durability durability = Durability::synced);

// The JSON writers built on write_atomic. Pretty: two-space indentation, `key: value`, one
// final line feed. Compact: no white space and no final line feed. Free values list their
// members in key byte order, records (OrderedJson) in field order. On failure the message is
// "не удалось сохранить {имя файла}: {системный текст ошибки}".
Result<void> write_pretty_json(const std::filesystem::path& path, const Json& value,
                               FileAccess access = FileAccess::normal);
Result<void> write_pretty_json(const std::filesystem::path& path, const OrderedJson& value,
                               FileAccess access = FileAccess::normal);
Result<void> write_compact_json(const std::filesystem::path& path, const Json& value,
                                FileAccess access = FileAccess::normal);
Result<void> write_compact_json(const std::filesystem::path& path, const OrderedJson& value,
                                FileAccess access = FileAccess::normal);

// Reads a whole file as bytes (no UTF-8 check). A missing file gives ErrorCode::not_found,
// any other failure ErrorCode::io; the message is the system's error text.
Result<std::string> read_text_file(const std::filesystem::path& path);

// Sets aside a store file whose content does not parse, as `<name>.broken-<unix seconds>`
// in the same folder (seconds of `now`, 0 before the epoch), or `<name>.broken-<seconds>-N`
// with the first free N from 2, so an earlier copy of the same second is never replaced; then
// writes "<name> повреждён — отложен рядом, начат новый" to the standard error stream. Never
// fails its caller: when the rename fails nothing is written and the file stays, so the
// caller's next save replaces it.
void quarantine_broken_file(const std::filesystem::path& path,
                            std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Renames `path` to `<name><suffix>` in the same folder, or to `<name><suffix>-N` with the
// first free N from 2 (through RENAME_NOREPLACE, so an entry that already has the name, or
// takes it meanwhile, is never replaced), and answers the new path. The error's message is
// the system's error text of the rename that failed.
Result<std::filesystem::path> rename_to_free_name(const std::filesystem::path& path, std::string_view suffix);

// Renames a converted or copied file or folder to `<name>.moved`, or `<name>.moved-N` with
// the first free N from 2, so the old copy no longer counts. An existing entry of a
// candidate name is never replaced. A failure is written to the standard error stream as
// "не удалось переименовать {полный путь}: {системный текст ошибки}" and the entry stays.
void move_aside(const std::filesystem::path& path);

// A record id: 1 to 64 bytes, each an ASCII letter, an ASCII digit, '-' or '_'.
bool is_valid_id(std::string_view id);

// A new record id: 12 bytes from the system's cryptographic random source in URL-safe
// Base64 without padding, so always 16 characters and always a valid record id.
std::string random_id();

// `bytes` bytes from the system's cryptographic random source in URL-safe Base64 without
// padding: 32 bytes give 43 characters, 16 give 22. Stops the process when the system has
// no random source, as `random_id` does.
std::string random_token(std::size_t bytes);

// URL-safe Base64 of `bytes` without padding.
std::string base64url_unpadded(std::string_view bytes);

// A message id: 12 bytes from the same random source written as 24 lower-case hexadecimal
// digits, two per byte.
std::string hex_id();

// The last component of `path` as UTF-8 text (bytes that are not UTF-8 become U+FFFD), after
// trailing separators and "." components; empty for a root, an empty path or a path ending
// in "..".
std::string file_name_string(const std::filesystem::path& path);

// A whole path as UTF-8 text for display and for keys, bytes that are not UTF-8 replaced by
// U+FFFD; nothing else is changed.
std::string path_display_string(const std::filesystem::path& path);

}  // namespace kavra
