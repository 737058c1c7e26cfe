#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "background/telegram_state.hpp"
#include "core/json.hpp"

namespace kavra::host {
class App;
}

// The asks of bot-started runs as Telegram messages with buttons, and the owner's answers to
// them. Button data is "{kind letter}|{question number}|{choice}".
namespace kavra::background {

// The message text of a permission request (before the HTML conversion): "🔐 " with the
// description of the tool call and, when the request says why it asks, the reason.
std::string permission_text(const Json& request);
// One row: allow, "always" only when the request suggests a rule, deny.
Json permission_keyboard(std::uint32_t number, bool has_rule);
// Four rows of one button: the three modes to go on in, then "Доработать".
Json plan_keyboard(std::uint32_t number);

// Sends an "ask" payload's request to the owner as a pending question: the queued steps go
// first; a permission or a plan is registered and sent with its buttons; the agent's own
// questions go through send_question.
boost::asio::awaitable<void> send_ask(Telegram& telegram, std::string token, Json payload);

// Registers a question record and sends its first remaining question with at most eight
// option buttons; nothing for another kind or when no question remains.
boost::asio::awaitable<void> send_question(Telegram& telegram, std::string token, PendingQuestion question);

// A button press: the short text the press is answered with. The record is removed before
// its letter is checked, so a forged or stale press leaves nothing behind. Only the choices a
// button of that kind offers are taken; anything else answers "Устарело" and delivers nothing.
boost::asio::awaitable<std::string> handle_callback(host::App& app, Telegram& telegram, std::string data);

// A plain text of the owner as the answer to every remaining question of the lowest-numbered
// waiting question record; false when none waits. Sends nothing back.
bool answer_pending_question(host::App& app, Telegram& telegram, std::string_view text);

}  // namespace kavra::background
