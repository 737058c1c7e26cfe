#pragma once

// The two versions of one chat that the kill test's helper program writes in turn.

#include <string>

#include "chats/chat_store.hpp"

namespace kavra::chats::kill {

// The helper finds the store's home folder here and reports each finished write on this
// descriptor with one byte.
inline constexpr const char* home_variable = "KAVRA_CHAT_KILL_HOME";
inline constexpr int progress_fd = 3;
// Set to "journal", the helper writes the steps of a running answer instead.
inline constexpr const char* mode_variable = "KAVRA_CHAT_KILL_MODE";

inline LocalChat short_version()
{
    LocalChat chat;
    chat.meta.id = "c";
    chat.meta.title = "short";
    return chat;
}

// About 5 MB: a write of it is long enough for a kill to land inside.
inline LocalChat long_version()
{
    LocalChat chat;
    chat.meta.id = "c";
    chat.meta.title = "long";
    for (int i = 0; i < 2000; ++i) {
        LocalMessage message;
        message.id = "m" + std::to_string(i);
        message.role = i % 2 ? "assistant" : "user";
        message.status = "done";
        message.content = std::string(2600, static_cast<char>('a' + i % 26));
        chat.messages.push_back(std::move(message));
    }
    return chat;
}

// A running answer as of step `step` (0-based): one text block of about 20 KB per step, the
// last one still growing, so each step adds a block and changes the one before.
inline LocalMessage answer_at(int step)
{
    LocalMessage message;
    message.id = "answer";
    message.role = "assistant";
    message.status = "streaming";
    for (int i = 0; i <= step; ++i) {
        std::string text = std::string(20000, static_cast<char>('a' + i % 26)) + " шаг " + std::to_string(i);
        if (i == step)
            text += " …";
        message.blocks.push_back(Json{{"type", "text"}, {"text", text}});
        message.content += (i ? "\n\n" : "") + text;
    }
    message.usage = Json{{"context", 0}, {"input", 1000 * (step + 1)}, {"output", 50}};
    return message;
}

}  // namespace kavra::chats::kill
