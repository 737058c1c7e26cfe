#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/result.hpp"

namespace kavra::platform {

// Start at login, held by the desktop session: the program is started with `--hidden` when
// the user logs in. The program keeps no flag of its own; it asks this facility whenever it
// shows the state. Main thread; each call blocks briefly on a small file.
class Autostart {
public:
    virtual ~Autostart() = default;
    // Whether the session starts this program at login. None when the state cannot be told.
    virtual std::optional<bool> enabled() const = 0;
    // Switches start at login on or off; switching off what is already off succeeds. The
    // error's message is the facility's own text, "запуск при входе: {системный текст ошибки}".
    virtual Result<void> set_enabled(bool enabled) = 0;
};

// The facility whose entry file is named `entry_name` (the application identifier and
// ".desktop": "app.kavra.desktop.desktop"), starting the executable the process runs. Defined
// in linux/xdg_autostart.cpp.
std::unique_ptr<Autostart> make_autostart(std::string_view entry_name);

}  // namespace kavra::platform
