#pragma once

#include <string>
#include <vector>

#include "platform/single_instance.hpp"

namespace kavra::host {
class App;
}  // namespace kavra::host

namespace kavra::app {

// A later start of the program: its arguments go to the deep-link facility (one link of the
// program's scheme, alone, is opened), then the main window comes to the front, also when
// that start asked to be hidden. Its working folder is not used. Main thread.
void on_second_instance(host::App& app, const platform::SecondStart& start);

// Links handed over by the deep-link facility: each that opens a front-end path opens it in
// the main window, in order. A list holding anything that is not a URL is dropped whole.
// Main thread.
void on_deep_link_urls(host::App& app, const std::vector<std::string>& urls);

// The first link the program was started with that opens a front-end path waits for the
// main window's page (`ui_ready` hands it over once). Main thread, once, from the setup hook.
void take_start_link(host::App& app);

// Serves second starts: each reaches on_second_instance on the main thread. Called once the
// setup hook is done; starts made earlier have waited and are served now.
void serve_second_starts(host::App& app, platform::SingleInstance& instance);

}  // namespace kavra::app
