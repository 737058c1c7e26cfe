#pragma once

#include <memory>
#include <string>

#include "core/result.hpp"
#include "platform/shortcut.hpp"

namespace kavra::host {
class App;
class Desktop;
class Dispatcher;
class ShortcutSwitch;
}  // namespace kavra::host

namespace kavra::app {

// Registers or releases the quick-question shortcut (Alt+Space unless the user chose other
// keys) with the desktop, then stores the wish (true only after a successful switch-on) with
// the other shell flag and shows the tray marks as the facility now has it. Switching on what
// is registered succeeds without a second registration; switching off always succeeds. A
// failed switch-on answers "{keys} занята другой программой: {the facility's text}", which
// the desktop keeps as the reason until the next switch. Without a desktop (no display) only
// the wish is stored. Main thread.
Result<bool> set_shortcut_enabled(host::App& app, bool enabled);

// Switches the shortcut on with other keys (label form, "Ctrl+Alt+K"). When the desktop grants
// them, the keys held before are released and the new ones are stored with the wish; when it
// refuses, nothing changes and the answer says why. Main thread.
Result<bool> set_quick_shortcut_keys(host::App& app, const std::string& keys);

// The global-shortcut facility's handler: a press of the shortcut's current keys toggles the
// quick window; releases and other shortcuts do nothing. Main thread.
void on_global_shortcut(host::App& app, const std::string& shortcut, platform::ShortcutState state);

// At start-up: reads the stored keys and registers them when the shortcut is wanted. A
// refusal is written to standard error, turns the stored wish off and stays on the desktop as
// the reason, for the settings and the main window's page to show. Main thread.
void start_quick_shortcut(host::App& app, host::Desktop& desktop);

// The switch that the settings command uses from the runtime: it runs set_shortcut_enabled
// on the main thread and awaits its answer without blocking a runtime thread.
std::shared_ptr<host::ShortcutSwitch> make_desktop_shortcut_switch();

// set_shortcut {"enabled": bool, "keys"?: text}: set_shortcut_enabled's answer, or with keys
// and enabled true set_quick_shortcut_keys's.
void register_shortcut_command(host::Dispatcher& dispatcher);

}  // namespace kavra::app
