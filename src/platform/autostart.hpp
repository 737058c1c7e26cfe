#pragma once

#include <memory>
#include <optional>

namespace kavra::platform {

// Start at login, as the system reports it.
class Autostart {
public:
    virtual ~Autostart() = default;
    // None when the state cannot be told.
    virtual std::optional<bool> enabled() const = 0;
};

std::unique_ptr<Autostart> make_autostart();  // linux/placeholders.cpp

}  // namespace kavra::platform
