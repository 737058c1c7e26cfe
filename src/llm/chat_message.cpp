/*
 * Reads chat messages from JSON and shortens a history that was compacted. Reading stops at the
 * first field of the wrong type and returns an error that names it. Blocks are kept as raw JSON,
 * so the compaction helpers test each block's shape themselves. `compacted_history` looks for the
 * last compaction block and replaces what came before it with a summary message.
 */
#include "llm/chat_message.hpp"

#include "llm/record_reader.hpp"

namespace kavra::llm {

namespace {

constexpr std::string_view kMessageRecord = "ChatMessage";

bool is_compaction(const Json& block)
{
    if (!block.is_object())
        return false;
    auto type = block.find("type");
    // The text test must come first, because `get_ref` throws on a value of another type.
    return type != block.end() && type->is_string() && type->get_ref<const std::string&>() == "compaction";
}

}  // namespace

Result<ChatMessage> chat_message_from_json(const Json& value)
{
    if (!value.is_object())
        return not_a_record(value, kMessageRecord);
    ChatMessage message;
    auto role = value.find("role");
    // Only the role is required: null counts as missing here, while for the other fields null
    // means the same as absent.
    if (role == value.end() || role->is_null())
        return missing_field("role", kMessageRecord);
    if (!role->is_string())
        return wrong_type(*role, "a string", "role", kMessageRecord);
    message.role = role->get<std::string>();

    if (auto content = value.find("content"); content != value.end() && !content->is_null()) {
        if (!content->is_string())
            return wrong_type(*content, "a string", "content", kMessageRecord);
        message.content = content->get<std::string>();
    }
    if (auto list = value.find("attachments"); list != value.end() && !list->is_null()) {
        if (!list->is_array())
            return wrong_type(*list, "a sequence", "attachments", kMessageRecord);
        for (const Json& item : *list) {
            // One bad attachment fails the whole message; none is skipped silently.
            auto attachment = attachment_from_json(item);
            if (!attachment)
                return wrong_type(item, "struct Attachment", "attachments", kMessageRecord);
            message.attachments.push_back(std::move(*attachment));
        }
    }
    if (auto blocks = value.find("blocks"); blocks != value.end() && !blocks->is_null()) {
        if (!blocks->is_array())
            return wrong_type(*blocks, "a sequence", "blocks", kMessageRecord);
        message.blocks.assign(blocks->begin(), blocks->end());
    }
    return message;
}

bool has_compaction(const std::vector<ChatMessage>& messages)
{
    for (const ChatMessage& message : messages)
        for (const Json& block : message.blocks)
            if (is_compaction(block))
                return true;
    return false;
}

// For example, system, user, assistant with blocks [text, compaction, text2], user2 becomes
// system, a user message with the summary, assistant with [text2], user2. Without a compaction
// block the list comes back as it was.
std::vector<ChatMessage> compacted_history(std::vector<ChatMessage> messages)
{
    // An index equal to the size means that nothing was found.
    std::size_t at_message = messages.size();
    std::size_t at_block = 0;
    // The search runs from the end, so the latest compaction wins. The `break` leaves only the
    // inner loop; the outer one stops because `at_message` has changed.
    for (std::size_t m = messages.size(); m-- > 0 && at_message == messages.size();) {
        const auto& blocks = messages[m].blocks;
        for (std::size_t b = blocks.size(); b-- > 0;) {
            if (is_compaction(blocks[b])) {
                at_message = m;
                at_block = b;
                break;
            }
        }
    }
    if (at_message == messages.size())
        return messages;

    std::vector<ChatMessage> out;
    for (const ChatMessage& message : messages) {
        if (message.role == "system")
            out.push_back(message);
    }
    // This refers into `messages`, so the summary must be read before the moves below. They start
    // one block later and leave this block intact.
    const Json& compaction = messages[at_message].blocks[at_block];
    auto summary = compaction.find("summary");
    ChatMessage summary_message;
    summary_message.role = "user";
    summary_message.content = "Резюме предыдущей части разговора (контекст сжат):\n\n";
    // A missing or non-text summary leaves the heading alone.
    if (summary != compaction.end() && summary->is_string())
        summary_message.content += summary->get_ref<const std::string&>();
    out.push_back(std::move(summary_message));

    ChatMessage& compacted = messages[at_message];
    // With three blocks and the compaction at index 1, block 2 is kept. With the compaction at
    // index 2 nothing follows, and no message is added for the rest.
    if (at_block + 1 < compacted.blocks.size()) {
        ChatMessage rest;
        rest.role = std::move(compacted.role);
        rest.attachments = std::move(compacted.attachments);
        rest.blocks.assign(std::make_move_iterator(compacted.blocks.begin() + static_cast<std::ptrdiff_t>(at_block) + 1),
                           std::make_move_iterator(compacted.blocks.end()));
        out.push_back(std::move(rest));
    }
    for (std::size_t m = at_message + 1; m < messages.size(); ++m)
        out.push_back(std::move(messages[m]));
    return out;
}

}  // namespace kavra::llm
