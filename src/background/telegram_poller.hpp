#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kavra::host {
class App;
}

// The bridge's long polling and the handling of each update: linking with a code, the bot
// commands, texts that answer a question, steer the live run or start a new run, and button
// presses.
namespace kavra::background {

class Telegram;

// What a trimmed message text asks for. The command word is the first word cut at its first
// "@", compared exactly.
struct BotCommand {
    enum class Kind { new_chat, stop, status, help, code, text };
    Kind kind = Kind::text;
    std::string code;  // the six digits of `code`
};
BotCommand parse_bot_command(std::string_view text);

// The Russian label of a permission mode word, in «».
std::string mode_label(std::string_view mode);

// Forever: while the bridge is active (a token, and the bot enabled or a link code stored)
// asks Telegram for updates and handles them one at a time; otherwise waits for a wake-up or
// `Timing::telegram_idle_wait`. A failed poll becomes the last error and pauses
// `Timing::telegram_error_pause` (a wake-up cuts it short). The offset lives only here.
boost::asio::awaitable<void> poll_updates(host::App& app);

// One update as Telegram sent it. Every failure is handled inside.
boost::asio::awaitable<void> handle_update(host::App& app, std::string token, Json update);

// Gives a new bot chat the generated title "📱 {title}" while it still has the first one.
boost::asio::awaitable<void> title_telegram_chat(host::App& app, std::string chat_id, std::string provider_id,
                                                 std::string model, std::string text);

}  // namespace kavra::background
