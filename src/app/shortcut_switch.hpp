#pragma once

#include <memory>
#include <string>

#include "core/result.hpp"
#include "platform/shortcut.hpp"

namespace kavra::app {

class App;
class Desktop;
class Dispatcher;
class ShortcutSwitch;

// Registers or releases the quick-question shortcut (Alt+Space) with the desktop, then stores
// the wish (true only after a successful switch-on) with the other shell flag and shows the
// tray marks as the facility now has it. Switching on what is registered succeeds without a
// second registration; switching off always succeeds. A failed switch-on answers "Alt+Space
// занята другой программой: {the facility's text}". Without a desktop (no display) only the
// wish is stored. Main thread.
Result<bool> set_shortcut_enabled(App& app, bool enabled);

// The global-shortcut facility's handler: a press of Alt+Space toggles the quick window;
// releases and other shortcuts do nothing. Main thread.
void on_global_shortcut(App& app, const std::string& shortcut, platform::ShortcutState state);

// Registers Alt+Space at start-up. A failure is written to standard error and leaves the
// stored wish as it is, so the next start tries again. Main thread.
void register_quick_shortcut(App& app, Desktop& desktop);

// The switch that the settings command uses from the runtime: it runs set_shortcut_enabled
// on the main thread and awaits its answer without blocking a runtime thread.
std::shared_ptr<ShortcutSwitch> make_desktop_shortcut_switch();

// set_shortcut {"enabled": bool}: set_shortcut_enabled's answer.
void register_shortcut_command(Dispatcher& dispatcher);

}  // namespace kavra::app
