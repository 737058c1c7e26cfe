#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "core/runtime.hpp"
#include "core/timing.hpp"

namespace kavra::host {
class App;
class Dispatcher;
class MainThread;
}  // namespace kavra::host

namespace kavra::app {

struct HeadlessOptions {
    std::vector<std::string> args;  // the process arguments, the program's own path first
    Timing timing = Timing::defaults();
    Runtime::Threads threads;
    // Starts the scheduler of due automations, as the app does. Off by default: a harness or
    // kavra-invoke running beside the app would start the same tasks a second time.
    bool automations_scheduler = false;
};

// The program without its windows: start-up up to the event loop, the state objects, the
// dispatcher with every command built so far and the setup of the stores. The desktop shell
// drives it from the window loop; tests and kavra-invoke drive it from their own loop.
// Construction ends the process on the failures start-up treats as fatal.
class HeadlessCore {
public:
    HeadlessCore(std::shared_ptr<host::MainThread> main_thread, HeadlessOptions options);
    // Runs the exit clean-up and stops the runtime.
    ~HeadlessCore();

    HeadlessCore(const HeadlessCore&) = delete;
    HeadlessCore& operator=(const HeadlessCore&) = delete;

    host::App& app() { return *app_; }
    host::Dispatcher& dispatcher() { return *dispatcher_; }
    const StartFlags& start_flags() const { return flags_; }

private:
    StartFlags flags_;
    std::unique_ptr<Runtime> runtime_;
    std::unique_ptr<host::App> app_;
    std::unique_ptr<host::Dispatcher> dispatcher_;
};

}  // namespace kavra::app
