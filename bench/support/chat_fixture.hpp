// The seeded chats of the chat-store benchmarks: Russian and English text, tool blocks, an
// answer's usage on every assistant message.
#pragma once

#include <string>

#include "chats/records.hpp"
#include "core/json.hpp"

namespace kavra::bench {

using kavra::chats::LocalChat;
using kavra::chats::LocalMessage;

// No other text below contains this word, so a search for it finds just the messages that were
// asked to carry it.
inline constexpr const char* kNeedle = "квазарный-маяк";

// Built from the arguments alone, so equal calls give equal messages. Language goes by `n % 3` and
// role by `n % 2`, so both roles get both languages: 0 is a Russian user message, 3 a Russian
// assistant one.
inline LocalMessage message(int chat, int n, bool needle)
{
    LocalMessage m;
    m.id = "m" + std::to_string(n);
    m.role = n % 2 == 0 ? "user" : "assistant";
    m.content = n % 3 == 0 ? "Привет! Помоги разобраться с ошибкой сборки в модуле " + std::to_string(chat)
                           : "Sure, let me look at the build log of module " + std::to_string(chat) + " first.";
    if (needle)
        m.content += std::string(" ") + kNeedle;
    m.status = "done";
    m.created_at = 1'700'000'000 + chat * 10 + n;
    if (m.role == "assistant") {
        m.model = "m";
        m.usage = kavra::Json{{"context", 1200}, {"input", 1000 + n}, {"output", 200 + chat % 50}};
        // The call and its result share the id, which pairs them within this one message.
        m.blocks = {kavra::Json{{"type", "tool_use"}, {"id", "t" + std::to_string(n)}, {"name", "Read"},
                                {"input", {{"path", "/src/main.cpp"}}}},
                    kavra::Json{{"type", "tool_result"}, {"tool_use_id", "t" + std::to_string(n)},
                                {"content", "int main() { return 0; } // файл прочитан"}}};
    }
    return m;
}

inline LocalChat make_chat(const std::string& id, int chat, int messages, bool needle, std::size_t pad)
{
    LocalChat c;
    c.meta.id = id;
    c.meta.title = chat % 2 == 0 ? "Чат номер " + std::to_string(chat) : "Chat number " + std::to_string(chat);
    c.meta.provider_id = "p";
    c.meta.model = "m";
    c.meta.created_at = 1'700'000'000 + chat;
    // A higher `chat` is newer: chat 3 gets ...003 as created and ...006 as updated, whatever its
    // messages' times.
    c.meta.updated_at = 1'700'000'000 + chat * 2;
    for (int n = 0; n < messages; ++n) {
        // One message in the middle carries the needle: index 2 of 5. With no messages, none does.
        c.messages.push_back(message(chat, n, needle && n == messages / 2));
        c.messages.back().content += std::string(pad, 'x');
    }
    return c;
}

}  // namespace kavra::bench
