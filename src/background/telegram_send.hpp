#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace kavra::background {

class Telegram;

// What the owner reads when a part of a text could not be delivered.
inline constexpr std::string_view cut_message_notice =
    "⚠️ Ответ пришёл не целиком: Telegram не принял его часть. Полностью он — в чате в приложении «Кавра».";

// Sends a text (Markdown as the agent writes it) to the owner's chat: cut into parts, each as
// Telegram HTML, one after another so they arrive in order. A part that Telegram answers with
// "Too Many Requests" goes again, as it was, after the wait Telegram asks for (cut to
// `Telegram::retry_after_cap`); a part Telegram refuses otherwise is sent once more as the plain
// part without parse mode; a part takes at most five calls. A part that still did not go (and
// was not blank) is followed, after the last part, by `cut_message_notice`. `keyboard` (the
// rows of an inline keyboard) goes under the last part only. Nothing is sent without an owner
// chat. Never fails: the result is the `message_id` of the last delivered part, or none. The
// caller passes the bot token it read; no lock is held during a call. Cancelling the wait
// abandons the rest of the text.
boost::asio::awaitable<std::optional<std::int64_t>> send_message(Telegram& telegram, std::string_view token,
                                                                 std::string_view text,
                                                                 std::optional<Json> keyboard = std::nullopt);

// Takes every queued step line (the queue is left empty) and sends them, joined by line feeds,
// as one message without keyboard; does nothing when the queue is empty.
boost::asio::awaitable<void> flush_steps(Telegram& telegram, std::string_view token);

}  // namespace kavra::background
