#pragma once

#include <chrono>
#include <functional>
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
    // Set: the toast carries a default action, and a click on it runs this once, on the
    // notifier's own thread (so it must be quick and only hand the work on).
    std::function<void()> on_click;
};

class Notifier {
public:
    // The outcome of one toast: success, or a failure with the facility's own text.
    using Shown = std::function<void(Result<void>)>;

    virtual ~Notifier() = default;
    // Starts showing a toast and returns at once: no caller ever waits on the notification
    // service. Any thread, also several at once. `shown`, when given, runs exactly once with the
    // outcome, on the notifier's own thread (so it must be quick, must not wait for another
    // toast's outcome and must not drop the last owner of the notifier); a notifier that is
    // destroyed first runs it with a failure.
    virtual void show(const Toast& toast, Shown shown = {}) = 0;
};

// The desktop's notification service on the session bus (the one DBUS_SESSION_BUS_ADDRESS
// names when the connection is made: at the first toast, and again after a failed connection or
// a closed one). Every step waits at most `call_bound`: the connection to the bus with its
// handshake, and each call to the service; the D-Bus work runs on a thread of the notifier's own.
std::unique_ptr<Notifier> make_notifier(std::chrono::milliseconds call_bound = Timing::defaults().desktop_call);
// linux/libnotify_notifier.cpp

}  // namespace kavra::platform
