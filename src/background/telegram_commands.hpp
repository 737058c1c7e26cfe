#pragma once

#include <string_view>

namespace kavra::host {
class Dispatcher;
}

namespace kavra::background {

// Whether a trimmed text has the form of a bot token: a ":" somewhere, at most 100 bytes, no
// white space. Checked before any request, so an obvious paste mistake costs no network call.
bool looks_like_bot_token(std::string_view token);

// telegram_status, telegram_set_token, telegram_update, telegram_link and telegram_unlink. Each
// answers the TelegramStatus record with its keys in their fixed order.
void register_telegram_commands(host::Dispatcher& dispatcher);

}  // namespace kavra::background
