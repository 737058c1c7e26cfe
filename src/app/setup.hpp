#pragma once

#include <filesystem>

namespace kavra {
struct KavraHome;
}

namespace kavra::host {
class App;
}  // namespace kavra::host

namespace kavra::app {

struct StartFlags;

// The store half of the setup hook, which needs no window: resolves and creates the home
// folder, opens the credentials store and registers `KavraHome` and `Credentials`.
// Problems are reported on the standard error stream; start-up goes on.
// `automations_scheduler` starts the scheduler of due automations: the app's, never a harness's
// unless it asks.
void setup_core(host::App& app, const StartFlags& flags, bool automations_scheduler);

// The home record by the setup hook's rules: KAVRA_HOME, else `.kavra` in the profile
// folder, else `.kavra` in the temporary folder.
KavraHome resolve_home();

}  // namespace kavra::app
