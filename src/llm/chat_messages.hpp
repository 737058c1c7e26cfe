#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "llm/attachment.hpp"
#include "llm/chat_message.hpp"
#include "llm/llm_message.hpp"

namespace kavra::llm {

// What the message building of the chat command reads besides its arguments.
struct ChatMessageSources {
    // Reads an attachment file from the attachments folder (the chat store's reader).
    ReadAttachment read_attachment;
    // The memory section of the system prompt, asked with the `memory` setting as the notes
    // switch (see `ext::memory_prompt_context`). Unset: no memory section.
    std::function<std::optional<std::string>()> memory_context;
};

// Builds the conversation of the chat command: the memory section and the chat's system text
// (plus the text of "system" messages) as the system text, the history cut at its last
// compaction, user messages with their attachments, assistant messages from their stored
// blocks (only the three newest screenshots are sent), neighbouring messages of one role
// merged, empty ones dropped, unanswered tool calls closed.
// Fails with the first error met: an attachment or screenshot that cannot be read,
// "неизвестная роль сообщения «{role}»", or "нет сообщений для отправки".
// Reads files: run it on the blocking pool. `sent_ids`, when given, holds the call ids of the
// last conversation built with it, so that a conversation that only grew has only its new
// calls' ids checked (see `SentToolIds`); it gives the same conversation as building without it.
Result<Conversation> build_chat_messages(const std::vector<ChatMessage>& messages,
                                         const std::optional<std::string>& system,
                                         const ChatMessageSources& sources, SentToolIds* sent_ids = nullptr);

}  // namespace kavra::llm
