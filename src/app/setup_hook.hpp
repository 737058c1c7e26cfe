#pragma once

#include "app/windows.hpp"
#include "core/result.hpp"

namespace kavra::host {
class App;
}  // namespace kavra::host

namespace kavra::app {

struct StartFlags;

// The desktop program's setup hook, run once on the main thread before any other window
// event: the store half (`setup_core`: home folder, stores, the state objects up to
// `KavraHome`, repairs), then the chat auto-archive task, the tray, the hidden main window with the reveal fall-back, the
// global shortcut, the deep links, `Pending` and the notice after an update. Fails when the
// tray or the main window cannot be built; the program then ends with the error.
Result<void> setup_app(host::App& app, const StartFlags& flags, host::DesktopFacilities facilities);

}  // namespace kavra::app
