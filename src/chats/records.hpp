#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "llm/attachment.hpp"

// The records of the local chat history and their JSON forms: the lines of chat files, the
// `index.json` document, the old single-object chat files and the command replies.
//
// Writing emits each record's keys in its fixed field order with its omissions; carried values
// (`todos`, `usage`, items of `sources` and `blocks`) are free JSON written with object keys in
// byte order. Reading accepts keys in any order, drops unknown keys, refuses a record whose own
// key stands twice (a repeated key inside a carried value keeps its last value) and refuses
// nesting deeper than `max_record_depth`. All functions here are pure and never throw.
namespace kavra::chats {

// Arrays and objects nested deeper than this (the outermost value is level 1) make a whole
// line or document unreadable.
inline constexpr std::size_t max_record_depth = 127;

// A message's attachment record: the model requests carry the same record, so it is declared
// with them.
using Attachment = llm::Attachment;

struct LocalMessage {
    std::string id;
    std::string role;
    std::string content;
    std::string reasoning;
    std::optional<std::string> model;
    std::string status;
    std::optional<std::string> error;
    std::vector<Attachment> attachments;
    std::int64_t created_at = 0;  // Unix seconds
    std::optional<Json> usage;
    std::vector<Json> sources;
    std::vector<Json> blocks;
};

struct LocalChatMeta {
    std::string id;
    std::string title;
    std::string provider_id;
    std::string model;
    bool pinned = false;
    std::int64_t created_at = 0;  // Unix seconds
    std::int64_t updated_at = 0;  // Unix seconds
    std::optional<std::string> cwd;
    std::optional<std::string> mode;
    std::vector<std::string> allow;
    std::optional<Json> todos;
    bool archived = false;
    std::optional<std::string> group;
};

struct LocalChat {
    LocalChatMeta meta;
    std::vector<LocalMessage> messages;
};

// The identity of a chat file's content: its length and its last-write time in nanoseconds
// since 1970 (0 for earlier times).
struct Stamp {
    std::uint64_t size = 0;
    std::uint64_t modified = 0;

    friend bool operator==(const Stamp&, const Stamp&) = default;
};

struct IndexEntry {
    LocalChatMeta meta;
    Stamp stamp;
};

// One line of a chat file.
using Record = std::variant<LocalChatMeta, LocalMessage>;

// The time rule for every record time: a JSON number taken as a double; a magnitude of 1e11 or
// more is milliseconds and divided by 1000; truncated toward zero and saturated to int64;
// NaN gives 0. Any other JSON type fails with an English reason.
Result<std::int64_t> ms_to_seconds(const Json& value);

// Record lines, without the line feed: `type` first, then the record's keys in field order.
std::string meta_line(const LocalChatMeta& meta);
std::string message_line(const LocalMessage& message);
// A whole chat file: the meta line, then one line per message, each ended by one line feed.
std::string chat_file_bytes(const LocalChat& chat);
// The same lines appended to `out`. `append_message_line` returns true when reading the line
// back gives exactly `message` (every string valid UTF-8, carried values settled as
// `settle_carried` leaves them, no null usage, nesting a line may hold, a time that does not
// read as milliseconds), so a caller that keeps what it wrote need not read it back.
void append_meta_line(std::string& out, const LocalChatMeta& meta);
bool append_message_line(std::string& out, const LocalMessage& message);

// Where the items of a message line's `blocks` lie in the line: the first starts at `at` (just
// after the list's `[`), and item i ends at `at + ends[i]`; a comma separates neighbours.
struct BlockSpans {
    std::size_t at = 0;
    std::vector<std::size_t> ends;
};
// The bytes of a message's first `count` blocks as an earlier exact line wrote them: `bytes`
// starts at that line's first block, `ends` are its spans' ends.
struct KeptBlocks {
    std::string_view bytes;
    const std::vector<std::size_t>* ends = nullptr;
    std::size_t count = 0;
};
// `append_message_line` that copies the bytes of the first `kept.count` blocks instead of
// writing them again (the caller vouches that those blocks equal the ones `kept` was written
// from) and, with `spans`, tells where the blocks lie in the line (`at` relative to the line's
// start). The bytes are those `append_message_line` gives.
bool append_message_line(std::string& out, const LocalMessage& message, const KeptBlocks& kept, BlockSpans* spans);

// Carried values as reading them back from a line gives them, without changing the bytes they
// are written as: integers that are not negative become unsigned, numbers that are not finite
// (written as null) become null. `settle_message` does this to a message's carried values and
// turns a null usage into none.
void settle_carried(Json& value);
void settle_message(LocalMessage& message);

// Reads one trimmed line of a chat file (already valid UTF-8). None when the line is not
// exactly one readable record.
std::optional<Record> read_record_line(std::string_view line);

// The `index.json` document: entries in the given order, compact, no final line feed.
std::string index_document_bytes(const std::vector<IndexEntry>& entries);
// One entry of that document, as it stands between the document's commas.
std::string index_entry_bytes(const IndexEntry& entry);
// None when the bytes are not valid UTF-8 or any part of the document is unreadable.
std::optional<std::vector<IndexEntry>> read_index_document(std::string_view bytes);

// The content of an old single-object chat file; none when unreadable.
std::optional<LocalChat> read_old_chat_document(std::string_view bytes);

// The JSON forms at the command boundary.
Json attachment_to_json(const Attachment& attachment);
Json meta_to_json(const LocalChatMeta& meta);
Json chat_to_json(const LocalChat& chat);
// The same, moving the chat's texts and carried values into the reply instead of copying them.
Json chat_to_json(LocalChat&& chat);
// Reads a `LocalChat` argument. The failure's message is an English reason naming the field
// (the dispatcher puts it into its argument error). Repeated keys cannot be seen here: the
// argument was parsed before.
Result<LocalChat> chat_from_json(const Json& value);

}  // namespace kavra::chats
