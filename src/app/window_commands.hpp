#pragma once

namespace kavra::host {
class Dispatcher;
}  // namespace kavra::host

namespace kavra::app {

// Registers the window commands (ui_ready, quick_toggle, quick_hide, quick_resize,
// open_in_main, app_info, app_prefs, test_log) and the outside-link commands (open_external,
// open_site).
void register_window_commands(host::Dispatcher& dispatcher);

}  // namespace kavra::app
