#pragma once

namespace kavra::host {
class App;
}

namespace kavra::site {

// The tray's "check for updates": installs an update that is already known, otherwise starts
// a check that tells the user its result. Returns at once. Main thread.
void check_updates_from_menu(host::App& app);

}  // namespace kavra::site
