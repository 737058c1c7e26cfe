#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"

namespace kavra::platform {

enum class ShortcutState { pressed, released };

// Registers system-wide keyboard shortcuts. Main thread only; `on_key` runs on it, once per
// physical press and once per release (held keys that repeat do not count again).
class ShortcutRegistrar {
public:
    virtual ~ShortcutRegistrar() = default;
    // `accelerator` is the label form, e.g. "Alt+Space". Fails with the system's reason,
    // for instance when another program holds the keys.
    virtual Result<void> register_shortcut(const std::string& accelerator,
                                           std::function<void(ShortcutState state)> on_key) = 0;
    virtual Result<void> unregister_shortcut(const std::string& accelerator) = 0;
};

std::unique_ptr<ShortcutRegistrar> make_shortcut_registrar();  // linux/x11_shortcuts.cpp

}  // namespace kavra::platform
