#pragma once

#include <string_view>

#include "platform/tray.hpp"

namespace kavra::host {
class App;
}  // namespace kavra::host

namespace kavra::app {

// The program's one menu-event handler: the tray menu's items and the keyboard ids of the
// front end's key bindings ("new-chat", "find", "zoom-in", …), plus "reload", "site" and
// "support". The id must match whole, letter case included; any other id does nothing, and
// failures of what an item starts are not reported. Main thread.
void on_menu_event(host::App& app, std::string_view id);

// A release of the left button on the tray icon shows the main window; every other icon
// event does nothing. Main thread.
void on_tray_icon_event(host::App& app, const platform::TrayIconEvent& event);

// The two handlers above, bound to `app`, as the tray takes them.
platform::TrayHandlers tray_handlers(host::App& app);

}  // namespace kavra::app
