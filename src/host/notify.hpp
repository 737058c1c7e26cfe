#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kavra::host {

class App;
class Dispatcher;

// Shows a desktop notification: the title trimmed and cut to 120 characters (required: a
// blank one fails with "пустой заголовок" and nothing is shown), the body trimmed and cut to
// 400 characters and left out when nothing remains, with the sound when `notificationSound`
// is on. Any thread; it keeps no state and never waits on the notification service: the toast
// is handed to the notifier and the call returns, so a failure of the service reaches no caller.
// A click on the toast shows the main window, at the chat `chat_id` when one is given.
Result<void> notify(App& app, std::string_view title, std::optional<std::string_view> body,
                    std::optional<std::string> chat_id = std::nullopt);

// The synchronous command `notify` {title, body?, chatId?} -> null once the toast is handed
// over (the page ignores the outcome of a toast, so the main thread does not wait for it).
void register_notify_command(Dispatcher& dispatcher);

}  // namespace kavra::host
