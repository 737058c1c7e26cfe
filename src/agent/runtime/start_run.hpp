#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kavra::host {
class App;
}

namespace kavra::agent {

// The run options of `agent_start` (all optional).
struct StartOptions {
    bool reasoning = false;
    bool web_search = false;
    std::optional<std::string> mode;
    bool vision = false;
    std::optional<std::string> compact;
    std::optional<std::uint64_t> context;
    std::optional<std::string> system;
};

// Reads the options object: absent or null gives the defaults, each key may be null,
// unknown keys are ignored; a value of the wrong type fails with an English reason naming
// the key.
Result<StartOptions> parse_start_options(const Json& value);

// The context window of a run: the option when at least 16,000, else 128,000.
std::uint64_t context_window_of(const std::optional<std::uint64_t>& option);

// Starts a run in a chat: checks, gathers the run's parameters, registers the run, emits
// "start", writes the message "streaming" and spawns the run's task and its watcher.
// Completes once the run is under way, or fails with the first failing step's Russian text
// before anything was registered, emitted or written. Two starts in one chat at once give
// one run: the chat is reserved from the check until the run is registered, and a dropped
// or failed start releases it.
boost::asio::awaitable<Result<void>> start_run(host::App& app, std::string chat_id, std::string msg_id,
                                               std::string provider_id, std::string model, StartOptions options);

}  // namespace kavra::agent
