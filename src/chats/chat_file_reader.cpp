/*
 * Both parsers first repair the bytes if needed, then cut them into trimmed lines and read lines
 * as records. The full parse feeds each record to a `ChatAssembler`, which is consumed by
 * `finish`. The meta parse collects candidate lines, walks them backwards and falls back to the
 * full parse when none yields a meta.
 */
#include "chats/chat_file_reader.hpp"

#include <algorithm>
#include <utility>

#include "core/text.hpp"

namespace kavra::chats {

namespace {

// An ASCII byte that is not White_Space ends a trim at once.
bool is_plain_ascii(char c)
{
    // Where `char` is signed, a byte of 0x80 or more is negative and would pass the `< 0x80` test
    // without this cast.
    auto b = static_cast<unsigned char>(c);
    return b < 0x80 && b != ' ' && !(b >= 0x09 && b <= 0x0D);
}

// A meta record needs its `type` value to read "meta"; written plainly those bytes are in the
// line, and any other spelling of them needs a \u escape.
bool may_hold_meta(std::string_view line)
{
    // A false hit only costs a parse: a message that merely mentions "meta" is dropped later by
    // the variant check in `parse_chat_meta`.
    return line.find("meta") != std::string_view::npos || line.find("\\u") != std::string_view::npos;
}

}  // namespace

std::string_view trim_chat_line(std::string_view line)
{
    if (!line.empty() && is_plain_ascii(line.front()) && is_plain_ascii(line.back()))
        return line;
    return text::trim(line);
}

void ChatAssembler::add(Record&& record)
{
    if (auto* meta = std::get_if<LocalChatMeta>(&record)) {
        meta_ = std::move(*meta);
        return;
    }
    auto& message = std::get<LocalMessage>(record);
    // The index is taken before the push, so it is the slot the message will get. Ids a, b, a give
    // a slot 0 and b slot 1; the third line overwrites slot 0 and the order stays a, b.
    auto [it, inserted] = position_.try_emplace(message.id, messages_.size());
    if (inserted)
        messages_.push_back(std::move(message));
    else
        messages_[it->second] = std::move(message);
}

Result<LocalChat> ChatAssembler::finish(std::string_view id) &&
{
    if (!meta_ && messages_.empty())
        return Error(ErrorCode::corrupt_file, "файл чата повреждён");
    LocalChat chat;
    if (meta_) {
        chat.meta = std::move(*meta_);
    } else {
        chat.meta.title = "Без названия";
        // `messages_` cannot be empty here: the check at the top has returned when there is
        // neither meta nor message.
        chat.meta.created_at = messages_.front().created_at;
        chat.meta.updated_at = messages_.back().created_at;
    }
    chat.meta.id = std::string(id);
    chat.messages = std::move(messages_);
    return chat;
}

Result<LocalChat> parse_chat_file(std::string_view bytes, std::string_view id)
{
    // Declared outside the `if` because `bytes` may view it until the function returns.
    std::string repaired;
    if (!text::is_valid_utf8(bytes)) {
        repaired = text::to_valid_utf8(bytes);
        bytes = repaired;
    }
    ChatAssembler assembler;
    for_each_chat_line(bytes, [&](std::string_view line) {
        if (auto record = read_record_line(line))
            assembler.add(std::move(*record));
    });
    return std::move(assembler).finish(id);
}

Result<LocalChatMeta> parse_chat_meta(std::string_view bytes, std::string_view id)
{
    std::string repaired;
    if (!text::is_valid_utf8(bytes)) {
        repaired = text::to_valid_utf8(bytes);
        bytes = repaired;
    }
    std::vector<std::string_view> candidates;
    for_each_chat_line(bytes, [&](std::string_view line) {
        if (may_hold_meta(line))
            candidates.push_back(line);
    });
    // The last readable meta line is the chat's meta whatever the message lines hold.
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
        auto record = read_record_line(*it);
        if (!record)
            continue;
        if (auto* meta = std::get_if<LocalChatMeta>(&*record)) {
            meta->id = std::string(id);
            return std::move(*meta);
        }
    }
    // No candidate gave a meta, so the title and times must come from the messages, or the error
    // from an empty result.
    auto chat = parse_chat_file(bytes, id);
    if (!chat)
        return std::move(chat).error();
    return std::move(chat->meta);
}

}  // namespace kavra::chats
