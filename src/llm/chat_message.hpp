#pragma once

#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "llm/attachment.hpp"

namespace kavra::llm {

// One message of the chat command's `messages` argument. `role` is kept as sent ("user",
// "assistant" or "system", checked after trimming when the messages are built); `blocks` are
// the stored content blocks of an assistant message.
struct ChatMessage {
    std::string role;
    std::string content;
    std::vector<Attachment> attachments;
    std::vector<Json> blocks;
};

// Reads one message: "role" (text) is required; "content" (text), "attachments" (array of
// attachment records) and "blocks" (array) default to empty when absent or null; other keys are
// skipped. A value of the wrong type fails with a text naming "struct ChatMessage".
Result<ChatMessage> chat_message_from_json(const Json& value);

// Cuts a history at its last compaction block: the "system" messages first, then the user
// message "Резюме предыдущей части разговора (контекст сжат):\n\n{summary}", then the
// compacted message with only its blocks after the compaction (left out when none follow) and
// every later message. Without a compaction the history is returned unchanged.
std::vector<ChatMessage> compacted_history(std::vector<ChatMessage> messages);
// Whether a history holds a compaction block, which `compacted_history` cuts it at.
bool has_compaction(const std::vector<ChatMessage>& messages);

}  // namespace kavra::llm
