#pragma once

#include <functional>
#include <memory>

namespace kavra::platform::linux_shell {

// The desktop's colour-scheme preference as the desktop portal reports it
// (org.freedesktop.appearance color-scheme: 0 none, 1 dark, 2 light).
enum class ColorScheme { none, dark, light };

// Reads the preference from the desktop portal on the session bus and follows its changes.
// `changed` runs on the thread-default main context of the creating thread with each value:
// first the current one (none when the portal does not answer), then every change. Without a
// session bus it never runs and the preference stays none. Destroying the watcher stops the
// calls.
class ColorSchemeWatcher {
public:
    virtual ~ColorSchemeWatcher() = default;
    // The latest value read; none until the first answer.
    virtual ColorScheme current() const = 0;
};

std::unique_ptr<ColorSchemeWatcher> watch_color_scheme(std::function<void(ColorScheme)> changed);

}  // namespace kavra::platform::linux_shell
