#pragma once

#include <optional>
#include <string_view>

#include "core/result.hpp"

namespace kavra::app {

class App;
class Dispatcher;

// Shows a desktop notification: the title trimmed and cut to 120 characters (required: a
// blank one fails with "пустой заголовок" and nothing is shown), the body trimmed and cut to
// 400 characters and left out when nothing remains, with the sound when `notificationSound`
// is on. A failure of the notification service comes back with the service's own text.
// Any thread; it waits at most for the notifier's call bound and keeps no state.
Result<void> notify(App& app, std::string_view title, std::optional<std::string_view> body);

// The synchronous command `notify` {title, body?} -> null.
void register_notify_command(Dispatcher& dispatcher);

}  // namespace kavra::app
