#pragma once

#include <memory>
#include <string>

#include "platform/shortcut.hpp"

namespace kavra::platform {

// The global shortcut through an X11 passive key grab on the root window. `make_shortcut_registrar`
// grabs on GDK's default display, which must be open first (`init_display`); a default display
// that is missing or not X11 makes every registration fail with "нет дисплея X11".

// The same registrar on a display connection of its own, opened by `display_name` (":0"): to the
// X server it is another client, so its grabs and the default registrar's exclude each other. An
// empty name, or one that does not open, gives a registrar without a display. Main thread only,
// after GTK is initialised; the connection closes with the registrar.
std::unique_ptr<ShortcutRegistrar> make_shortcut_registrar_on_display(const std::string& display_name);

}  // namespace kavra::platform
