#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/timing.hpp"

namespace kavra::platform {

// One desktop notification.
struct Toast {
    std::string title;
    std::optional<std::string> body;
    bool sound = false;
};

class Notifier {
public:
    virtual ~Notifier() = default;
    // Shows a toast. Any thread, also several at once. Fails with the facility's own text when
    // no notification service answers; never blocks the caller longer than its call bound.
    virtual Result<void> show(const Toast& toast) = 0;
};

// The desktop's notification service on the session bus (the one DBUS_SESSION_BUS_ADDRESS
// names when the first toast is shown); each D-Bus call waits at most `call_bound`.
std::unique_ptr<Notifier> make_notifier(std::chrono::milliseconds call_bound = Timing::defaults().desktop_call);
// linux/libnotify_notifier.cpp

}  // namespace kavra::platform
