/*
 * Relays the site's server-sent events for one message to a front-end channel, reconnecting after
 * drops, and lets a second command end the stream early. A call registers its cancel function
 * under the message id, then runs the reconnect loop as a child task. The loop opens a connection
 * and passes a 2xx body to the reader, whose end state decides between returning and waiting to
 * retry. Stopping takes a shared flag, checked after waits, and a cancellation signal that breaks
 * the wait itself. The signal is emitted on the stream's own strand, because Asio's cancellation
 * signals are not thread-safe.
 */
#include "site/events.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "host/app.hpp"
#include "host/call.hpp"
#include "host/dispatcher.hpp"
#include "core/http/client.hpp"
#include "core/http/response.hpp"
#include "core/runtime.hpp"
#include "core/sse_decoder.hpp"
#include "core/timing.hpp"
#include "core/within_limit.hpp"
#include "site/api.hpp"
#include "site/session.hpp"
#include "site/site_url.hpp"

namespace kavra::site {

namespace {

namespace asio = boost::asio;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Failed connections in a row after which a stream gives up.
constexpr unsigned max_stream_failures = 40;

// How one connection of a stream ended.
enum class StreamConnectionEnd {
    done,       // a "done" event went out, or the window stopped listening
    failed,     // no answer, a retried status, a broken or finished body without "done"
    stopped,    // the stream was cancelled
};

// The next batch of a body's events, or none when the stream stayed silent for `limit`.
asio::awaitable<std::optional<std::vector<http::BodyEvent>>> next_within_silence(http::Exchange& body,
                                                                                 std::chrono::milliseconds limit)
{
    return within_limit(body.next_batch(), limit);
}

// The head of an answer, or none when the site stayed silent for `limit`.
asio::awaitable<std::optional<http::SendOutcome>> send_within_silence(const http::HttpClient& client,
                                                                     http::RedirectRequest request,
                                                                     std::chrono::milliseconds limit)
{
    return within_limit(client.send(std::move(request)), limit);
}

// The whole body of an error answer as JSON; null when it cannot be read, passes its cap or is
// no JSON.
asio::awaitable<OrderedJson> read_error_body(http::Exchange& body, std::chrono::milliseconds limit)
{
    std::string bytes;
    // The cap is set before the first read, so it covers the whole body. The silence limit starts
    // again with each batch, so it bounds a stall and not the total time.
    body.cap_body(stream_error_body_cap_bytes);
    for (bool ended = false; !ended;) {
        auto reading = next_within_silence(body, limit);
        auto batch = co_await std::move(reading);
        if (!batch)
            co_return OrderedJson(nullptr);
        for (http::BodyEvent& event : *batch) {
            if (auto* chunk = std::get_if<std::string>(&event)) {
                bytes += *chunk;
                continue;
            }
            if (std::holds_alternative<http::BodyEnd>(event)) {
                ended = true;
                break;
            }
            if (std::holds_alternative<http::Failure>(event))
                co_return OrderedJson(nullptr);
        }
    }
    auto parsed = parse_ordered_json(bytes);
    co_return parsed ? std::move(*parsed) : OrderedJson(nullptr);
}

// Only an object whose type is exactly the string "done" counts: {"type":"done"} gives true, while
// {"type":1}, {} and a bare "done" give false.
bool is_done_event(const OrderedJson& value)
{
    if (!value.is_object())
        return false;
    auto type = value.find("type");
    return type != value.end() && type->is_string() && type->get<std::string>() == "done";
}

// Reads one stream body and sends its events, each chunk resetting `failures`.
asio::awaitable<Result<StreamConnectionEnd>> read_stream_body(http::Exchange& body, const host::Channel& events,
                                                             unsigned& failures, const Timing& timing,
                                                             const StopFlag& stopped)
{
    // A decoder per connection: an event cut off by a drop is never sent half.
    SseDecoder decoder;
    for (;;) {
        auto reading = next_within_silence(body, timing.site_stream_silence);
        auto batch = co_await std::move(reading);
        // The flag is looked at before the batch: a cancelled wait has to count as stopped, not as
        // a failed connection to retry.
        if (stopped->load())
            co_return StreamConnectionEnd::stopped;
        if (!batch)
            co_return StreamConnectionEnd::failed;
        for (http::BodyEvent& event : *batch) {
            auto* chunk = std::get_if<std::string>(&event);
            if (!chunk)
                co_return StreamConnectionEnd::failed;  // the end without "done", or a broken read
            // Any chunk counts as progress, even one that completes no event, so the count covers
            // only connections in a row that brought no data.
            failures = 0;
            SseDecoded decoded = decoder.push(*chunk);
            for (const SseEvent& sse : decoded.events) {
                auto value = parse_ordered_json(sse.data);
                if (!value)
                    continue;
                // The value goes out before the "done" check, so the front end receives the "done"
                // event too. A refused send ends the stream with no reconnect.
                if (!events.send(*value))
                    co_return StreamConnectionEnd::done;
                if (is_done_event(*value))
                    co_return StreamConnectionEnd::done;
            }
            // Looked at only after the events returned along with it, so those still go out, and a
            // "done" among them ends the stream normally.
            if (decoded.error)
                co_return Error(ErrorCode::failed, "сайт прислал слишком большое событие");
        }
    }
}

// The stream task proper, with its stop flag.
asio::awaitable<Result<Json>> follow_message_events(host::App& app, std::string message_id, host::Channel events,
                                                    StopFlag stopped)
{
    auto api = app.try_state<Api>();
    if (!api)
        co_return Error(ErrorCode::failed, "нет связи с сайтом");
    auto url = api_url(api->url(), "/api/messages/" + encode_message_id(message_id) + "/events");
    if (!url)
        co_return Error(ErrorCode::invalid_argument, "недопустимый id сообщения");
    const Timing& timing = app.timing();
    unsigned failures = 0;
    for (;;) {
        if (stopped->load())
            co_return Json(nullptr);
        // Read anew for each attempt: a reconnect uses the token of a newer sign-in, and a
        // sign-out during the retry wait ends the stream.
        auto session = app.try_state<Session>();
        std::optional<std::string> token = session ? session->token() : std::nullopt;
        if (!token)
            co_return Error(ErrorCode::failed, "не выполнен вход");
        http::HeaderMap headers = api_headers(api->url(), "GET", token);
        headers.set("Accept", "text/event-stream");
        http::RedirectRequest request{.method = "GET", .url = *url, .headers = std::move(headers), .body = {}};

        auto sending = send_within_silence(*api->client(), std::move(request), timing.site_stream_silence);
        auto outcome = co_await std::move(sending);
        if (stopped->load())
            co_return Json(nullptr);
        // The default stands for silence, a transport failure and any status outside 2xx and 4xx,
        // a 503 for instance; all of these are retried.
        StreamConnectionEnd end = StreamConnectionEnd::failed;
        if (outcome) {
            if (auto* answer = std::get_if<http::HttpAnswer>(&*outcome)) {
                const long status = answer->head.status;
                if (status == 401) {
                    // Only the token this answer refused is signed out: a newer sign-in stays.
                    std::function<Result<void>()> sign_out = [session, &app, sent = *token]() -> Result<void> {
                        session->sign_out_if_token(app, sent);
                        return {};
                    };
                    // Signing out also saves the credentials, so it runs as a blocking job, off
                    // the strand. Its result is ignored: the stream ends with the same error
                    // either way.
                    auto signing_out = run_blocking_result(app.runtime(), sign_out);
                    (void)co_await std::move(signing_out);
                    co_return Error(ErrorCode::failed, "нужно войти");
                }
                if (status >= 200 && status < 300) {
                    auto reading = read_stream_body(answer->body, events, failures, timing, stopped);
                    auto read = co_await std::move(reading);
                    if (!read)
                        co_return std::move(read).error();
                    end = *read;
                } else if (status >= 400 && status < 500) {
                    // Other 4xx answers end the stream at once. The body is read only for its
                    // text; when that fails, data is null and the status still reaches site_error.
                    auto reading = read_error_body(answer->body, timing.site_stream_silence);
                    OrderedJson data = co_await std::move(reading);
                    co_return Error(ErrorCode::failed, site_error(data, static_cast<std::uint16_t>(status)));
                }
            }
        }
        if (end == StreamConnectionEnd::done || end == StreamConnectionEnd::stopped || stopped->load())
            co_return Json(nullptr);

        ++failures;
        // With the limit of 40, the 40th failure in a row still waits and retries, and the 41st
        // ends the stream.
        if (failures > max_stream_failures)
            co_return Error(ErrorCode::failed, "нет связи с сайтом");
        // The wait grows by one step per failure up to the cap: a step of 1 s and a cap of 3 s,
        // say, would give 1, 2, 3, 3 s.
        auto wait = std::min(timing.site_stream_retry_step * failures, timing.site_stream_retry_cap);
        if (timing.on_site_retry_wait)
            timing.on_site_retry_wait(wait);
        asio::steady_timer timer(co_await asio::this_coro::executor, wait);
        // as_tuple turns a cancelled wait into an error value instead of an exception. It is
        // ignored here; when the stop flag is set, the check at the loop's top returns null.
        auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)co_await std::move(waiting);
    }
}

// The stream of one `api_events` call, run on its own strand so that the cancellation posted
// by `api_events_close` or a newer stream reaches it in order with its own waits.
// Both tasks give an optional result: a spawned task's value must have a default, which a
// Result has not.
asio::awaitable<std::optional<Result<Json>>> spawnable_stream(host::App& app, std::string message_id,
                                                             host::Channel events, StopFlag stopped)
{
    auto task = follow_message_events(app, std::move(message_id), std::move(events), std::move(stopped));
    co_return co_await std::move(task);
}

asio::awaitable<std::optional<Result<Json>>> run_registered_stream(host::App& app, std::shared_ptr<Api> api, std::string message_id,
                                                    host::Channel events,
                                                    asio::strand<asio::any_io_executor> strand)
{
    // Shared with the cancel function, whose emit may still be queued on the strand after this
    // call has returned; the signal must outlive it.
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    EventStreams::Cancel cancel = [strand, signal, stopped] {
        // The flag goes up at once on the caller's thread, while the emit waits its turn on the
        // strand. Terminal is the cancellation type a coroutine started by co_spawn accepts by
        // default.
        stopped->store(true);
        asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
    };
    // Registered before the stream starts, so a close can reach it from the outset. This coroutine
    // holds the strand, so a posted emit cannot run until it suspends below, with the slot in
    // place.
    const std::uint64_t generation = api->event_streams().put(message_id, std::move(cancel));

    auto task = spawnable_stream(app, message_id, std::move(events), stopped);
    // as_tuple delivers an exception from the stream, a cancellation included, as `thrown`, so
    // remove_own below is still reached.
    auto spawned = asio::co_spawn(strand, std::move(task),
                                  asio::bind_cancellation_slot(signal->slot(), asio::as_tuple(asio::use_awaitable)));
    auto [thrown, result] = co_await std::move(spawned);
    api->event_streams().remove_own(message_id, generation);
    // A stop wins over whatever the stream returned: a closed or replaced stream gives null even
    // when it ended with an error, and so does one that threw.
    if (thrown || stopped->load() || !result)
        co_return Result<Json>(Json(nullptr));
    co_return std::move(result);
}

asio::awaitable<Result<Json>> api_events(host::Call& call)
{
    auto message_id = call.arg<std::string>("messageId");
    if (!message_id)
        co_return std::move(message_id).error();
    auto events = call.channel("onEvent");
    if (!events)
        co_return std::move(events).error();
    host::App& app = call.app();
    auto api = app.try_state<Api>();
    if (!api)
        co_return Error(ErrorCode::failed, "нет связи с сайтом");
    // One strand serves both the task that registers the stream and the one that reads it, so
    // their handlers never overlap.
    auto strand = asio::make_strand(app.runtime().executor());
    auto task = run_registered_stream(app, api, std::move(*message_id), std::move(*events), strand);
    auto spawned = asio::co_spawn(strand, std::move(task), asio::use_awaitable);
    std::optional<Result<Json>> result = co_await std::move(spawned);
    if (!result)
        co_return Json(nullptr);
    co_return std::move(*result);
}

Result<Json> api_events_close(host::Call& call)
{
    auto message_id = call.arg<std::string>("messageId");
    if (!message_id)
        return std::move(message_id).error();
    if (auto api = call.app().try_state<Api>())
        api->event_streams().close(*message_id);
    return Json(nullptr);
}

}  // namespace

std::uint64_t EventStreams::put(const std::string& id, Cancel cancel)
{
    Cancel replaced;
    std::uint64_t generation = 0;
    {
        std::lock_guard held(mutex_);
        generation = ++next_generation_;
        Entry& entry = entries_[id];
        replaced = std::move(entry.cancel);
        entry = Entry{generation, std::move(cancel)};
    }
    if (replaced)
        replaced();
    return generation;
}

// Example: put("a") returns 1, a newer put("a") returns 2 and cancels the first; when the first
// call finishes, remove_own("a", 1) finds generation 2 and leaves the entry.
void EventStreams::remove_own(const std::string& id, std::uint64_t generation)
{
    std::lock_guard held(mutex_);
    auto found = entries_.find(id);
    if (found != entries_.end() && found->second.generation == generation)
        entries_.erase(found);
}

void EventStreams::close(const std::string& id)
{
    Cancel cancel;
    {
        std::lock_guard held(mutex_);
        auto found = entries_.find(id);
        if (found == entries_.end())
            return;
        cancel = std::move(found->second.cancel);
        entries_.erase(found);
    }
    if (cancel)
        cancel();
}

std::size_t EventStreams::count() const
{
    std::lock_guard held(mutex_);
    return entries_.size();
}

std::string encode_message_id(std::string_view id)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(id.size() * 3);
    // Bytes are taken as unsigned: a negative char would make c >> 4 index before the table. '/'
    // (0x2F) gives "%2F", and the two UTF-8 bytes 0xC3 0xA9 give "%C3%A9".
    for (unsigned char c : id) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

asio::awaitable<Result<Json>> stream_message_events(host::App& app, std::string message_id, host::Channel events)
{
    // Nothing outside this call holds the flag, so it stays false; a cancellation comes only
    // through the awaiting coroutine.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    auto task = follow_message_events(app, std::move(message_id), std::move(events), stopped);
    co_return co_await std::move(task);
}

void register_event_commands(host::Dispatcher& dispatcher)
{
    // api_events stays pending for as long as its stream lives, hence async; the close has nothing
    // to await.
    dispatcher.add_async("api_events", api_events);
    dispatcher.add_sync("api_events_close", api_events_close);
}

}  // namespace kavra::site
