#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chats/records.hpp"
#include "core/result.hpp"

// Turning the bytes of a chat file into a chat. Bytes that are not UTF-8 are replaced by
// U+FFFD first; each line is trimmed of White_Space (so a CRLF end reads like LF) and read as
// one record; lines that are not exactly one readable record are skipped. The last meta line
// wins; a repeated message id keeps the position of its first line and the content of its
// last; the chat's id is always the file name's. All functions are pure and never throw.
namespace kavra::chats {

// Collects the records of one chat file's lines, in line order.
class ChatAssembler {
public:
    void add(Record&& record);
    // The chat; "файл чата повреждён" when no line held a record. Without a meta line the
    // title is "Без названия" and the times are those of the first and last message.
    Result<LocalChat> finish(std::string_view id) &&;

private:
    std::optional<LocalChatMeta> meta_;
    std::vector<LocalMessage> messages_;
    std::unordered_map<std::string, std::size_t> position_;
};

// The whole chat of a file's bytes.
Result<LocalChat> parse_chat_file(std::string_view bytes, std::string_view id);

// The meta `parse_chat_file` would give, without reading message lines when a meta line is
// readable: only lines that can hold a meta record are parsed, last first.
Result<LocalChatMeta> parse_chat_meta(std::string_view bytes, std::string_view id);

// Calls `each` with every non-blank trimmed line of `bytes` (already valid UTF-8).
template<typename F>
void for_each_chat_line(std::string_view bytes, F&& each);

// One line trimmed of White_Space; lines that begin and end with plain ASCII need no decoding.
std::string_view trim_chat_line(std::string_view line);

template<typename F>
void for_each_chat_line(std::string_view bytes, F&& each)
{
    while (!bytes.empty()) {
        std::size_t end = bytes.find('\n');
        std::string_view line = bytes.substr(0, end);
        bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
        line = trim_chat_line(line);
        if (!line.empty())
            each(line);
    }
}

}  // namespace kavra::chats
