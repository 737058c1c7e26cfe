/*
 * Turns the stored chat history into the conversation sent to the model. System text is gathered
 * first from the memory section and the chat's setting, then the history is converted in order,
 * each message according to its role, and passed through one gate that drops and merges. Tool call
 * ids and unanswered calls are settled after that, on the merged list. The first failed conversion
 * ends the build with its error.
 */
#include "llm/chat_messages.hpp"

#include "core/system_prompt.hpp"
#include "core/text.hpp"
#include "llm/attachment_block.hpp"
#include "llm/error_texts.hpp"
#include "llm/stored_blocks.hpp"

namespace kavra::llm {

namespace {

// Keeps the output free of empty messages and of neighbours with the same role.
void add_through_gate(std::vector<LlmMessage>& out, LlmMessage message)
{
    // Tested before the merge, so an empty assistant message between two user messages vanishes
    // and those two become neighbours that are joined.
    if (blocks_are_empty(message.blocks))
        return;
    if (!out.empty() && out.back().role == message.role) {
        auto& blocks = out.back().blocks;
        blocks.insert(blocks.end(), std::make_move_iterator(message.blocks.begin()),
                      std::make_move_iterator(message.blocks.end()));
        return;
    }
    out.push_back(std::move(message));
}

// Gathers text and images apart: attachment texts come first in attachment order, then the typed
// content, joined by blank lines into one text block that precedes the images.
Result<LlmMessage> user_message(const ChatMessage& message, const ChatMessageSources& sources)
{
    std::vector<std::string> texts;
    std::vector<Block> images;
    for (const Attachment& attachment : message.attachments) {
        // Without a reader the attachment still goes on, with no bytes, and attachment_block
        // decides what stands for it.
        Result<std::optional<std::string>> bytes =
            sources.read_attachment ? sources.read_attachment(attachment) : Result<std::optional<std::string>>(std::nullopt);
        if (!bytes)
            return std::move(bytes).error();
        // The view borrows from `bytes`, which lives until the end of this loop pass.
        std::optional<std::string_view> view;
        if (*bytes)
            view = **bytes;
        AttachmentForm form = attachment_block(attachment, view);
        if (auto* image = std::get_if<Image>(&form))
            images.push_back(std::move(*image));
        else
            texts.push_back(std::move(std::get<std::string>(form)));
    }
    if (!text::is_blank(message.content))
        texts.push_back(message.content);
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0)
            joined += "\n\n";
        joined += texts[i];
    }
    LlmMessage out{Role::user, {}};
    out.blocks.reserve(1 + images.size());
    out.blocks.push_back(Text{std::move(joined)});
    for (Block& image : images)
        out.blocks.push_back(std::move(image));
    return out;
}

}  // namespace

Result<Conversation> build_chat_messages(const std::vector<ChatMessage>& messages,
                                         const std::optional<std::string>& system,
                                         const ChatMessageSources& sources, SentToolIds* sent_ids)
{
    std::vector<std::string> system_parts;
    std::optional<std::string> memory;
    if (sources.memory_context)
        memory = sources.memory_context();
    if (auto combined = text::compose_system_prompt(memory, system); combined && !text::is_blank(*combined))
        system_parts.emplace_back(text::trim(*combined));

    // A history without a compaction is read where it is: copying it would cost as much again
    // as the whole conversation for every request of a long run.
    std::optional<std::vector<ChatMessage>> cut;
    if (has_compaction(messages))
        cut = compacted_history(messages);
    // Refers to `cut` or to the caller's vector, so `cut` must stay alive and unchanged while the
    // history is read.
    const std::vector<ChatMessage>& history = cut ? *cut : messages;

    // The total has to be known before conversion starts: with five screenshots the context is
    // told to leave out two.
    std::size_t screenshots = 0;
    for (const ChatMessage& message : history) {
        for (const Json& block : message.blocks)
            screenshots += has_screenshot(block) ? 1 : 0;
    }
    // Only the three newest screenshots are sent; older ones cost tokens for little use.
    ScreenshotContext context{sources.read_attachment, screenshots > 3 ? screenshots - 3 : 0, 0};

    std::vector<LlmMessage> out;
    for (const ChatMessage& message : history) {
        const std::string_view role = text::trim(message.role);
        if (role == "user") {
            auto built = user_message(message, sources);
            if (!built)
                return std::move(built).error();
            add_through_gate(out, std::move(*built));
        } else if (role == "assistant") {
            if (message.blocks.empty()) {
                add_through_gate(out, LlmMessage{Role::assistant, {Text{message.content}}});
                continue;
            }
            auto converted = to_llm_messages(message.blocks, context);
            if (!converted)
                return std::move(converted).error();
            for (LlmMessage& m : *converted)
                add_through_gate(out, std::move(m));
        } else if (role == "system") {
            // Adds nothing to `out`, so user messages on both sides of a system message are
            // merged.
            if (!text::is_blank(message.content))
                system_parts.emplace_back(text::trim(message.content));
        } else {
            return Error("неизвестная роль сообщения «" + truncate_chars(role, 20) + "»");
        }
    }
    // Checked after the gate: a history of nothing but system or empty messages fails here.
    if (out.empty())
        return Error("нет сообщений для отправки");
    if (!sent_ids || !sent_ids->all_own(out))
        make_tool_ids_unique(out);
    close_dangling_tool_uses(out);

    Conversation conversation{std::move(out), std::nullopt};
    // With no parts `system` stays unset rather than becoming an empty string.
    for (std::size_t i = 0; i < system_parts.size(); ++i) {
        if (i == 0)
            conversation.system.emplace();
        else
            *conversation.system += "\n\n";
        *conversation.system += system_parts[i];
    }
    return conversation;
}

}  // namespace kavra::llm
