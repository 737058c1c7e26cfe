#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"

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
    // Shows a toast. Fails when no notification service answers; never blocks the caller.
    virtual Result<void> show(const Toast& toast) = 0;
};

std::unique_ptr<Notifier> make_notifier();  // linux/placeholders.cpp

}  // namespace kavra::platform
