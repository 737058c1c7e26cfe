#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chats/chat_files.hpp"
#include "chats/records.hpp"

// The chat files the store wrote last, kept in memory so that the frequent rewrite of a long
// chat (an agent run storing its answer as it grows) costs little more than the write itself:
// a read that finds exactly the bytes written last takes the chat from here instead of parsing
// it again, and a rewrite copies the lines of the messages that did not change.
//
// The content is a pure function of the bytes: the store hands a chat out from here only when
// the file is still the version its own write left (same inode, size, write and change times)
// or, failing that, when the bytes just read equal the remembered ones; what is handed out is
// what reading those bytes gives. A file replaced or rewritten by other hands is therefore seen,
// except for an in-place rewrite to the same length within the clock tick of the store's own
// write, which the times cannot tell apart. No lock of its own: the store uses it only while
// holding its lock.
namespace kavra::chats {

// A chat file's bytes with where each message's line lies in them.
struct ChatFileText {
    std::string bytes;
    std::vector<std::pair<std::size_t, std::size_t>> lines;  // offset and length, per message
    std::vector<bool> reused;                                 // line copied from the last write
    std::vector<bool> exact;  // reading the line back gives exactly the message written
    std::vector<BlockSpans> blocks;  // where each line's blocks lie, relative to the line
};

class WrittenChats {
public:
    // Keeps at most `max_chats` chats and about `max_bytes` of file bytes.
    explicit WrittenChats(std::size_t max_chats = 4, std::size_t max_bytes = std::size_t{96} << 20);

    // The bytes last written for chat `id`, or null. Valid until the next call that changes
    // this object.
    const std::string* bytes_of(std::string_view id) const;
    // The chat that reading `bytes_of(id)` gives, when there are such bytes.
    std::optional<LocalChat> chat_of(std::string_view id);

    // The bytes `chat_file_bytes(chat)` gives, copying the lines of messages equal to the ones
    // last written for this chat, and of a changed message the bytes of its leading blocks
    // that equal the ones written last (an answer that grows by a block is not written anew). Writes into the buffer of an earlier write when there is one.
    ChatFileText file_text(const LocalChat& chat);

    // True when `file_text(chat)` would give exactly the bytes last written for this chat, and
    // reading them gives what is remembered: the same meta line, then every message's line in
    // order, each copied for an equal message.
    bool unchanged(const LocalChat& chat) const;
    // After the remembered bytes were written again: their file's new version.
    void rewritten(std::string_view id, std::optional<FileVersion> version);

    // Remembers `text` (made by `file_text(chat)`) as what the chat's file now holds, with the
    // file's version right after the write when it is known.
    void remember(LocalChat chat, ChatFileText text, std::optional<FileVersion> version = std::nullopt);
    // The version remembered with the last write of chat `id`, or null.
    const FileVersion* version_of(std::string_view id) const;

    void forget(std::string_view id);

private:
    struct Line {
        std::size_t message;  // index in `chat.messages`
        std::size_t offset;
        std::size_t length;
        BlockSpans blocks;  // may be empty when the line was read, not written
    };
    struct Entry {
        std::string id;
        std::string bytes;
        std::optional<FileVersion> version;
        LocalChat chat;  // what reading `bytes` gives
        // Per message id, the line its message was read from, when writing that message gives
        // exactly that line again.
        std::unordered_map<std::string, Line> lines;
        std::uint64_t used = 0;
    };

    Entry* entry_of(std::string_view id);
    const Entry* entry_of(std::string_view id) const;
    void trim();

    std::vector<Entry> entries_;
    // The bytes of a forgotten write, kept for their memory: the next file text is written into
    // it, so a long chat rewritten again and again does not ask the system for fresh pages each
    // time.
    std::string spare_;
    std::size_t max_chats_;
    std::size_t max_bytes_;
    std::uint64_t clock_ = 0;
};

// Strict equality of free JSON values: same types (integer and unsigned integer differ), the
// same bits for floating-point numbers, so values that compare equal write the same bytes.
// Values nested deeper than `max_record_depth` never compare equal.
bool same_json(const Json& a, const Json& b);

// Strict equality of messages, with `same_json` for carried values.
bool same_message(const LocalMessage& a, const LocalMessage& b);

}  // namespace kavra::chats
