#pragma once

// The two versions of one chat that the kill test's helper program writes in turn.

#include <string>

#include "chats/chat_store.hpp"

namespace kavra::chats::kill {

// The helper finds the store's home folder here and reports each finished write on this
// descriptor with one byte.
inline constexpr const char* home_variable = "KAVRA_CHAT_KILL_HOME";
inline constexpr int progress_fd = 3;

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

}  // namespace kavra::chats::kill
