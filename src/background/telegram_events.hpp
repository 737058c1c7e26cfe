#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kavra::host {
class App;
}

// Bot-started runs carried back to the owner: the run's start and end, its tool steps when the
// owner asked for them, its asks as messages with buttons, and "typing" while it works.
namespace kavra::background {

// The listener of the agent runtime's events (main thread): only start, block, ask, answered
// and end are parsed and queued for forward_agent_event, which handles them one after another
// in their order on the runtime; every other type is dropped without reading its payload.
void on_agent_event_telegram(host::App& app, std::string_view type, const std::string& payload);

// One parsed event, acted on only when it belongs to the bot's chat, an owner is linked and a
// token exists.
boost::asio::awaitable<void> forward_agent_event(host::App& app, Json event);

// Every `Timing::telegram_typing_tick`, the first at once: with a token, an owner chat and the
// bot enabled, sends the queued steps and, while a bot run is live, "typing". Never returns.
boost::asio::awaitable<void> typing_loop(host::App& app);

// Registers the event listener, then starts the typing loop and the poller; returns at once.
void start_telegram(host::App& app);

// At exit (main thread): cancels the typing loop and the poller, so the long poll in flight is
// dropped cleanly, and waits for both to end, at most `Timing::telegram_shutdown_wait`.
void stop_telegram(host::App& app);

}  // namespace kavra::background
