#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "host/channel.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace kavra::host {
class App;
class Dispatcher;
}  // namespace kavra::host

namespace kavra::site {

class Api;

// The largest error answer of an event stream that is read for its text; past it the status
// alone decides ("сайт ответил ошибкой {status}").
inline constexpr std::size_t stream_error_body_cap_bytes = std::size_t(1) << 20;

// The live message event streams by message id (the id exactly as the front end passed it),
// each with the function that cancels it. At most one stream per id: the newest wins. Each
// entry carries a generation number, so a finished call removes only its own entry, never a
// newer stream's. The lock is held for one map operation only; cancel functions run outside
// it. Thread-safe.
class EventStreams {
public:
    using Cancel = std::function<void()>;

    // Registers the stream of `id`, cancelling the one it replaces. Returns its generation.
    std::uint64_t put(const std::string& id, Cancel cancel);
    // Removes the entry of `id` while it is still the one of `generation`.
    void remove_own(const std::string& id, std::uint64_t generation);
    // Removes and cancels the entry of `id`; nothing when there is none.
    void close(const std::string& id);
    // The number of live streams.
    std::size_t count() const;

private:
    struct Entry {
        std::uint64_t generation = 0;
        Cancel cancel;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::uint64_t next_generation_ = 0;
};

// The message id as one path segment: every byte but an ASCII letter or digit as "%XX".
std::string encode_message_id(std::string_view id);

// Follows the site's event stream of one message and sends each event's JSON value on
// `events`, reconnecting after drops with growing waits, until a "done" event, a failed send,
// or an error text ("недопустимый id сообщения", "не выполнен вход", "нужно войти", the site's
// error, "нет связи с сайтом", "сайт прислал слишком большое событие"). A normal end gives
// null. Cancelled by cancelling the awaiting task: it stops at its next wait.
boost::asio::awaitable<Result<Json>> stream_message_events(host::App& app, std::string message_id,
                                                           host::Channel events);

// api_events and api_events_close.
void register_event_commands(host::Dispatcher& dispatcher);

}  // namespace kavra::site
