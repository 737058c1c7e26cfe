#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavra::host {
class App;
}

// Small steps that the poller, the event forwarder and the question handling share.
namespace kavra::background {

class Telegram;

// The bot token, read from the credentials store on the blocking pool; none without a token
// or when the store cannot be read.
boost::asio::awaitable<std::optional<std::string>> read_bot_token(host::App& app);

// Removes the inline buttons of one message (an empty keyboard); the result is ignored.
boost::asio::awaitable<void> remove_buttons(const Telegram& telegram, std::string token, std::int64_t chat_id,
                                            std::int64_t message_id);

// Starts a short task of the bridge that must not take the process down: an exception thrown by
// the runtime stopping underneath it ends the task quietly. The exit waits for these tasks.
void spawn_bridge_task(host::App& app, boost::asio::awaitable<void> task);

}  // namespace kavra::background
