#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/result.hpp"

namespace kavra {
class Runtime;
}  // namespace kavra

namespace kavra::host {
class App;
struct AppConfig;
}  // namespace kavra::host

namespace kavra::app {

// What start-up hands to the setup hook.
struct StartFlags {
    bool hidden = false;
    bool relaunched = false;
    std::optional<std::string> version;  // only when a relaunch marker was used
};

// The relaunch marker as start-up reads it.
struct RelaunchMarker {
    bool used = false;
    bool hidden = false;
    std::optional<std::string> version;
};

// Reads and deletes `.relaunch.json`. The file is deleted whenever it exists, whatever its
// content; it counts only when it is not dated in the future, younger than `max_age`, and one
// valid JSON document (any value). `hidden` is true only for the JSON boolean true; a missing
// or non-text `version` gives "". Never fails.
RelaunchMarker consume_relaunch_marker(const std::optional<std::filesystem::path>& path,
                                       std::chrono::system_clock::time_point now,
                                       std::chrono::seconds max_age);

// True when one of the process arguments is exactly "--hidden".
bool has_hidden_argument(std::span<const std::string> args);

StartFlags make_start_flags(std::span<const std::string> args, const RelaunchMarker& marker);

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it. False when the
// thread cannot be created.
bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

inline constexpr std::size_t config_thread_stack_bytes = 8 * 1024 * 1024;

// Builds the application configuration on its own 8 MiB-stack thread; a failure ends the
// process.
host::AppConfig build_app_config();

// Registers the first six state objects in their order: Api, Downloads, ProviderHttp,
// LlmRuns, Agent, Terminals. `site` is the checked site address.
void register_first_states(host::App& app, const host::AppConfig& config, const std::string& site);

// What the program does at exit, filled by the setup hook as it creates the agent's browser
// and the MCP manager. Absent steps are skipped.
struct ShutdownSteps {
    std::function<boost::asio::awaitable<void>()> close_browser;
    std::function<void()> stop_mcp_servers;
    std::function<void()> close_ssh_connections;
};

// The exit clean-up: closes every terminal (waiting, bounded, for their readers), closes the
// agent's browser on the runtime, blocking the calling (main) thread until it has closed, then
// stops the MCP servers and ends the shared ssh connections.
void on_exit(host::App& app);

// The runtime's stop (queued work abandoned, its threads joined), waited for at most `wait`:
// false when a thread was still busy then (a job of the blocking pool that hangs in a system
// call), and the stop goes on by itself on a thread of its own. The caller then leaves the
// process without destroying the runtime.
bool stop_runtime_within(Runtime& runtime, std::chrono::milliseconds wait);

// Restarts the program as `program` in place of this process, which keeps its pid: the exit
// clean-up without exiting (also background shell tasks and keep-awake), then execv with
// argv [program]. Every descriptor of ours is close-on-exec, so the single-instance lock and
// socket go with the old image. Returns only when execv failed. Main thread.
Result<void> restart_program(host::App& app, const std::filesystem::path& program);

// Whether nothing runs that an update install would cut short: no agent run (a start in
// progress counts), no background shell task, no message event stream, no web-view download
// and no terminal, each registry read under its own lock in turn.
bool nothing_running(host::App& app);

}  // namespace kavra::app
