#pragma once

#include "core/result.hpp"

namespace kavra::host {
class App;
class Dispatcher;
}  // namespace kavra::host

namespace kavra::app {

// Switches start at login through the desktop's facility, then shows the tray's check marks
// as the facility reports them, whatever the outcome. Answers `enabled`, or the facility's
// own text ("запуск при входе: …"); without a facility (no desktop: a program without
// windows) it fails with "запуск при входе: {системный текст ENOTSUP}". Main thread.
Result<bool> set_autostart_enabled(host::App& app, bool enabled);

// set_autostart {"enabled": bool}: set_autostart_enabled's answer.
void register_autostart_command(host::Dispatcher& dispatcher);

}  // namespace kavra::app
