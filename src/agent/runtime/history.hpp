#pragma once

#include <string_view>
#include <vector>

#include "chats/records.hpp"
#include "llm/chat_message.hpp"

namespace kavra::agent {

// The chat's earlier messages as the run's conversation: stops at the run's own message;
// takes user messages and assistant answers that are "done" or "stopped" (others, still
// streaming or failed, and other roles are left out). An assistant answer with blank
// content, no blocks and attachments reads "[Готово — в ответе файлы: a.png, b.pdf]".
std::vector<llm::ChatMessage> history_to_messages(const std::vector<chats::LocalMessage>& messages,
                                                  std::string_view run_msg_id);

}  // namespace kavra::agent
