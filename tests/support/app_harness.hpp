#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/call.hpp"
#include "app/headless.hpp"
#include "host/main_queue.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"

namespace kavra::test {

// The answer of one command call.
struct Outcome {
    bool handled = true;                // false: not one of the program's commands
    std::optional<Json> result;
    std::optional<std::string> error;
    std::optional<std::string> text;  // the result's JSON text as sent, when it kept its order

    bool ok() const { return result.has_value(); }
};

// An application event sent to one window only.
struct WindowEvent {
    std::string window;
    std::string name;
    Json payload;
};

// Drives the real dispatcher and state objects in-process, with a home folder of its own
// (KAVRA_HOME) and no display. The test thread is the main thread: synchronous commands run
// on it and `invoke` pumps posted main-thread work while it waits for an answer.
class AppHarness {
public:
    struct Options {
        std::vector<std::string> args = {"kavra"};
        Timing timing = Timing::defaults();
        // Runs before the core starts, with the home folder already chosen (e.g. to place
        // files there).
        std::function<void(const std::filesystem::path& home)> before_start;
        // Runs the scheduler of due automations, as the app does (a harness does not by default).
        bool automations_scheduler = false;
    };

    AppHarness();
    explicit AppHarness(Options options);
    ~AppHarness();

    host::App& app();
    app::HeadlessCore& core() { return *core_; }
    const std::filesystem::path& home() const { return home_.path(); }

    // Calls a command and waits for its answer.
    Outcome invoke(const std::string& command, Json args = Json::object(), std::optional<host::RawBody> body = {},
                   const std::string& window = "main");
    // Starts a call and returns at once; `wait` collects the answer.
    std::shared_ptr<struct PendingCall> start(const std::string& command, Json args = Json::object(),
                                             std::optional<host::RawBody> body = {}, const std::string& window = "main");
    Outcome wait(const std::shared_ptr<struct PendingCall>& call);

    // The value that passes channel `id` as an argument.
    static Json channel(const std::string& id) { return Json{{host::channel_marker_key, id}}; }
    // Waits until channel `id` has at least `count` messages and returns them all.
    std::vector<Json> channel_messages(const std::string& id, std::size_t count = 0);
    // The messages of channel `id` that were sent as ordered records, as written (member
    // order kept); they also appear, as free values, in `channel_messages`.
    std::vector<std::string> channel_texts(const std::string& id);
    // Application events seen so far, in order.
    std::vector<std::pair<std::string, Json>> events();
    // Application events sent to one window (not to all), in order.
    std::vector<WindowEvent> window_events();
    // Pumps the main thread until `done` holds (bounded, so a broken test fails, not hangs).
    bool pump_until(const std::function<bool()>& done);

private:
    struct Recorder;
    TempDir home_;
    std::optional<std::string> old_home_env_;
    std::shared_ptr<host::MainQueue> queue_;
    std::shared_ptr<Recorder> recorder_;
    std::unique_ptr<app::HeadlessCore> core_;
};

struct PendingCall {
    std::mutex mutex;
    std::optional<Outcome> outcome;
};

}  // namespace kavra::test
