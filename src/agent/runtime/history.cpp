/*
 * Copies the stored chat into model messages in one pass, keeping the stored order, so the list
 * ends with the last usable message before the run's own.
 */
#include "agent/runtime/history.hpp"

#include "core/text.hpp"

namespace kavra::agent {

std::vector<llm::ChatMessage> history_to_messages(const std::vector<chats::LocalMessage>& messages,
                                                  std::string_view run_msg_id)
{
    std::vector<llm::ChatMessage> out;
    for (const auto& message : messages) {
        // If no message has this id, the loop runs to the end and the whole chat is taken.
        if (message.id == run_msg_id)
            break;
        bool take = message.role == "user"
                    || (message.role == "assistant" && (message.status == "done" || message.status == "stopped"));
        if (!take)
            continue;
        llm::ChatMessage converted;
        converted.role = message.role;
        converted.content = message.content;
        converted.attachments = message.attachments;
        converted.blocks = message.blocks;
        // Without the note such an answer would reach the model with no text at all. Only the
        // content is replaced; the attachments copied above stay on the message.
        if (message.role == "assistant" && text::is_blank(message.content) && message.blocks.empty()
            && !message.attachments.empty()) {
            std::string names;
            for (const auto& attachment : message.attachments) {
                if (!names.empty())
                    names += ", ";
                names += attachment.name;
            }
            converted.content = "[Готово — в ответе файлы: " + names + "]";
        }
        out.push_back(std::move(converted));
    }
    return out;
}

}  // namespace kavra::agent
