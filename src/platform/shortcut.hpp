#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"

namespace kavra::platform {

// Registers system-wide keyboard shortcuts. Main thread only; `pressed` runs on it.
class ShortcutRegistrar {
public:
    virtual ~ShortcutRegistrar() = default;
    // `accelerator` is the label form, e.g. "Alt+Space". Fails with the system's reason,
    // for instance when another program holds the keys.
    virtual Result<void> register_shortcut(const std::string& accelerator, std::function<void()> pressed) = 0;
    virtual Result<void> unregister_shortcut(const std::string& accelerator) = 0;
};

std::unique_ptr<ShortcutRegistrar> make_shortcut_registrar();  // linux/placeholders.cpp

}  // namespace kavra::platform
