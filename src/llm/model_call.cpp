/*
 * Carries one model request from sending to its last event. `CallRun::run` sends the body in a
 * loop, repeating it after a pause for failed connections and HTML gateway errors, or at once
 * after `relax_request` has changed the body to suit the provider's complaint. A successful reply
 * is read whole as JSON or decoded piece by piece as an event stream, depending on its content
 * type, and `StreamState` turns either into events for the caller's sink. Network waits are raced
 * against a time limit, and a cancelled task ends without a closing event.
 */
#include "llm/model_call.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <limits>
#include <utility>

#include "core/http/body_reader.hpp"
#include "core/http/client.hpp"
#include "core/sse_decoder.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"
#include "core/within_limit.hpp"
#include "llm/error_texts.hpp"
#include "llm/event_sinks.hpp"
#include "llm/stream_state.hpp"

namespace kavra::llm {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

// Connection failures and HTML gateway errors share this count, while rewrites have their own: the
// loop sends at most 1 + 3 + 3 = 7 times.
constexpr int max_retries = 3;
constexpr int max_rewrites = 3;

// The result of a wait raced against its time limit.
template<typename T>
struct Raced {
    std::optional<T> value;  // none: the limit passed first
    bool stopped = false;    // the awaiting task was cancelled
};

bool cancelled(const asio::cancellation_state& state)
{
    return state.cancelled() != asio::cancellation_type::none;
}

// Races `op` against its time limit; cancelling the awaiting task cancels both.
template<typename T>
asio::awaitable<Raced<T>> within(asio::awaitable<T> op, milliseconds limit)
{
    auto limited = within_limit(std::move(op), limit);
    auto value = co_await std::move(limited);
    Raced<T> raced;
    // Checked before the value is used, since an empty value alone would look like a passed limit.
    // A value that arrives together with a cancellation is dropped.
    if (cancelled(co_await asio::this_coro::cancellation_state))
        raced.stopped = true;
    else
        raced.value = std::move(value);
    co_return raced;
}

// A retry pause; false when the task was cancelled during it.
asio::awaitable<bool> retry_pause(const Timing& timing, int retries)
{
    // `retries` counts the retries already made, 0 to 2 here, so the table needs at least
    // `max_retries` entries.
    milliseconds wait = timing.model_retry_waits[static_cast<std::size_t>(retries)];
    if (timing.on_retry_wait)
        timing.on_retry_wait(wait);
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The state is checked as well as the error code, for a cancellation that arrives just as the
    // timer runs out.
    co_return !ec && !cancelled(co_await asio::this_coro::cancellation_state);
}

// A body read whole, up to a cap.
struct WholeBody {
    enum class Status { ok, too_big, failed } status = Status::ok;
    std::string text;
    // Filled only with `Status::failed`.
    http::Failure failure;
};

asio::awaitable<WholeBody> read_whole(http::Exchange& body, std::size_t cap_bytes)
{
    // The rest past the cap is not read: the connection is closed instead.
    body.cap_body(cap_bytes);
    http::WholeBody rest = co_await http::read_rest(body);
    WholeBody whole;
    // Kept whatever the status: `run` still uses what was read of an oversized error body, while
    // `read_json` refuses an oversized reply.
    whole.text = std::move(rest.text);
    if (rest.failure && rest.failure->over_cap) {
        whole.status = WholeBody::Status::too_big;
    } else if (rest.failure) {
        whole.status = WholeBody::Status::failed;
        whole.failure = std::move(*rest.failure);
    }
    co_return whole;
}

TransportFailure transport_failure(const http::Failure& failure)
{
    return TransportFailure{.timeout = failure.timeout, .connect = failure.connect, .cause = failure.cause};
}

// A JSON reply: the header's value is visible ASCII (tabs allowed) and, trimmed, starts with
// "application/json" in exactly that letter case.
bool is_json_content_type(const std::string* value)
{
    if (!value)
        return false;
    for (char c : *value) {
        auto byte = static_cast<unsigned char>(c);
        if (!(byte == '\t' || (byte >= 0x20 && byte <= 0x7E)))
            return false;
    }
    std::string_view trimmed = *value;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t'))
        trimmed.remove_prefix(1);
    // Only the beginning is compared, so "application/json; charset=utf-8" passes.
    // "Application/JSON" does not, and such a reply is read as an event stream.
    return trimmed.starts_with("application/json");
}

// False once the sink refuses an event; the events after it are dropped, and the stream reader
// then stops.
bool emit_all(std::vector<StreamEvent> events, ModelSink& sink)
{
    for (auto& event : events) {
        if (!sink(std::move(event)))
            return false;
    }
    return true;
}

// True when the state would end with done rather than an error if the body ended now.
bool knows_stop_reason(const StreamState& state)
{
    // Asked of a copy, so that the real state can still take its last event and be closed
    // afterwards.
    StreamState probe = state;
    auto events = probe.early_close();
    return !events.empty() && std::holds_alternative<event::Done>(events.back());
}

// Holds references to the call and the timing, so both must outlive `run`. The constructor already
// dereferences the target, which is why `model_call` checks it first.
class CallRun {
public:
    CallRun(ModelCall& call, const Timing& timing)
        : call_(call)
        , timing_(timing)
        , url_(endpoint_url(*call.target))
    {
    }

    asio::awaitable<void> run()
    {
        auto headers = apply_auth_headers(*call_.target, call_.api_key);
        if (!headers) {
            call_.sink(event::Failure{headers.error().message});
            co_return;
        }
        for (const auto& header : call_.target->extra_headers.entries())
            headers->set(header.name, header.value);
        headers->set("Accept", "text/event-stream");
        headers->set("Content-Type", "application/json");
        int retries = 0;
        int rewrites = 0;
        for (;;) {
            // The body is written out anew on each pass, so a change made by `relax_request` goes
            // out with the next request.
            http::RedirectRequest request{.method = "POST", .url = url_, .headers = *headers, .body = dump_compact(call_.body)};
            auto send = call_.client->send(std::move(request));
            // This limit covers the wait for the answer's head; reading the body is limited
            // separately.
            auto head_wait = within(std::move(send), call_.timeout);
            auto sent = co_await std::move(head_wait);
            if (sent.stopped)
                co_return;
            if (!sent.value) {
                call_.sink(no_response_event());
                co_return;
            }
            if (auto* failure = std::get_if<http::Failure>(&*sent.value)) {
                if (failure->cancelled)
                    co_return;
                // Only failures marked `connect` are tried again; after any other the request may
                // already have reached the provider, and the call ends.
                if (failure->connect && retries < max_retries) {
                    if (!(co_await retry_pause(timing_, retries)))
                        co_return;
                    ++retries;
                    continue;
                }
                std::string text = capitalize_first(network_error_text(url_, transport_failure(*failure)));
                // The first attempt is counted too: after three retries the text names 4 attempts.
                // Rewritten requests are not included.
                if (retries > 0)
                    text += " (попыток: " + std::to_string(retries + 1) + ")";
                call_.sink(event::Failure{std::move(text)});
                co_return;
            }
            auto& answer = std::get<http::HttpAnswer>(*sent.value);
            const long status = answer.head.status;
            if (status >= 200 && status <= 299) {
                if (is_json_content_type(answer.head.find("content-type")))
                    co_await read_json(answer.body);
                else
                    co_await read_stream(answer.body);
                co_return;
            }
            // A read failure or a time-out of an error body counts as an empty body.
            auto read = read_whole(answer.body, error_body_cap_bytes);
            auto read_wait = within(std::move(read), call_.timeout);
            auto error_body = co_await std::move(read_wait);
            if (error_body.stopped)
                co_return;
            std::string text;
            if (error_body.value && error_body.value->status != WholeBody::Status::failed)
                text = std::move(error_body.value->text);
            // Given up before any further request, since the read may have stopped at the cap or
            // the time limit.
            answer.body.cancel();
            // An HTML page with these statuses is taken for a gateway's answer and tried again.
            // The same status with another body, such as a JSON error, is reported to the user.
            if ((status == 502 || status == 503) && looks_like_html(text) && retries < max_retries) {
                if (!(co_await retry_pause(timing_, retries)))
                    co_return;
                ++retries;
                continue;
            }
            // `relax_request` changes the body, so it comes last in the condition: it runs only
            // when the changed body can still be sent.
            if (rewrites < max_rewrites && (status == 400 || status == 422)
                && relax_request(call_.target->format, call_.body, text)) {
                ++rewrites;
                continue;
            }
            call_.sink(event::Failure{status_text(provider_error_text(static_cast<int>(status), text, call_.api_key))});
            co_return;
        }
    }

private:
    asio::awaitable<void> read_json(http::Exchange& body)
    {
        StreamState state(call_.target->format);
        auto read = read_whole(body, json_reply_cap_bytes);
        // One limit for the whole body, unlike `read_stream`, where each wait has its own.
        auto read_wait = within(std::move(read), call_.timeout);
        auto whole = co_await std::move(read_wait);
        if (whole.stopped)
            co_return;
        if (!whole.value) {
            call_.sink(no_response_event());
            co_return;
        }
        if (whole.value->status == WholeBody::Status::too_big) {
            http::Failure failure{.cause = "ответ больше 64 МБ"};
            call_.sink(event::Failure{capitalize_first(network_error_text(url_, transport_failure(failure)))});
            co_return;
        }
        if (whole.value->status == WholeBody::Status::failed) {
            if (whole.value->failure.cancelled)
                co_return;
            call_.sink(event::Failure{capitalize_first(network_error_text(url_, transport_failure(whole.value->failure)))});
            co_return;
        }
        emit_all(parse_full_response_text(state, whole.value->text), call_.sink);
    }

    asio::awaitable<void> read_stream(http::Exchange& body)
    {
        StreamState state(call_.target->format);
        SseDecoder decoder;
        for (;;) {
            // What already waits is taken without arming the time limit: a fast stream is
            // mostly read so. Otherwise one wait gives all that the next pass brought.
            Raced<std::vector<http::BodyEvent>> got;
            if (auto ready = body.try_batch(); !ready.empty()) {
                got.value = std::move(ready);
            } else {
                auto next = body.next_batch();
                // The limit starts anew with each wait, so a long answer is not cut off while data
                // keeps arriving.
                auto next_wait = within(std::move(next), call_.timeout);
                got = co_await std::move(next_wait);
            }
            if (got.stopped)
                co_return;
            if (!got.value) {
                call_.sink(no_response_event());
                co_return;
            }
            for (auto& event : *got.value) {
                std::optional<http::Failure> read_failure;
                if (auto* chunk = std::get_if<std::string>(&event)) {
                    SseDecoded decoded = decoder.push(*chunk);
                    for (const auto& sse : decoded.events) {
                        if (!emit_all(state.on_sse_event(sse), call_.sink))
                            co_return;
                        // The rest of the body is not waited for once the state has its end.
                        if (state.finished())
                            co_return;
                    }
                    // Events decoded before an error have been passed on by now, so a stop reason
                    // among them counts in the check below.
                    if (!decoded.error)
                        continue;
                    // An oversized event block is a read failure of the stream.
                    read_failure = http::Failure{.cause = decoded.error->message};
                } else if (auto* failure = std::get_if<http::Failure>(&event)) {
                    if (failure->cancelled)
                        co_return;
                    read_failure = std::move(*failure);
                } else if (!std::holds_alternative<http::BodyEnd>(event)) {
                    continue;
                }
                // A break is an error only while the answer is incomplete. If the connection drops
                // after the stop reason but before the closing event, the call still ends with
                // done.
                if (read_failure && !knows_stop_reason(state)) {
                    call_.sink(
                        event::Failure{"Ответ оборвался: " + network_error_text(url_, transport_failure(*read_failure))});
                    co_return;
                }
                // The end of the body (or a break after the stop reason, which counts as one).
                std::optional<SseEvent> last = read_failure ? std::nullopt : decoder.finish();
                if (!emit_all(flush_sse_event(state, last), call_.sink))
                    co_return;
                // Adds the closing events that the stream itself did not bring: done, or an error
                // when no stop reason is known.
                emit_all(state.early_close(), call_.sink);
                co_return;
            }
        }
    }

    ModelCall& call_;
    const Timing& timing_;
    Url url_;
};

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

// Accepts both ways the JSON library stores a whole number: parsed non-negative ones are unsigned,
// those set from a C++ int are signed. Negative numbers, fractions and other types give none.
std::optional<std::uint64_t> count_of(const Json& value)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

// The number after the first ">" that follows the first "max_tokens".
std::optional<std::uint64_t> anthropic_limit(std::string_view text)
{
    // For "max_tokens: 64000 > 8192, which is the maximum" the first number is passed over and the
    // result is 8192.
    auto at = text.find("max_tokens");
    if (at == std::string_view::npos)
        return std::nullopt;
    auto gt = text.find('>', at + std::string_view("max_tokens").size());
    if (gt == std::string_view::npos)
        return std::nullopt;
    std::size_t i = gt + 1;
    while (i < text.size()) {
        auto decoded = text::decode_at(text, i);
        if (!text::is_white_space(decoded.value))
            break;
        // White space may be longer than one byte in UTF-8, so the step is the length of the
        // decoded character.
        i += decoded.length;
    }
    std::uint64_t number = 0;
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // Checked before multiplying, so the number never wraps. At 1844674407370955161 a further
        // digit 5 still fits, giving the largest 64-bit value, while 6 gives none.
        if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        number = number * 10 + digit;
    }
    if (digits == 0)
        return std::nullopt;
    return number;
}

}  // namespace

asio::awaitable<void> model_call(ModelCall call, const Timing& timing)
{
    // Fetched before the `try`, because `co_await` is not allowed in a `catch` block. The copy
    // shares the task's state and so shows a later cancellation.
    auto state = co_await asio::this_coro::cancellation_state;
    // By default, awaiting after a cancellation throws. Turned off, since the code above looks at
    // the state after its waits and returns quietly.
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!call.target || !call.client) {
        call.sink(event::Failure{"Провайдер не выбран"});
        co_return;
    }
    CallRun run(call, timing);
    try {
        co_await run.run();
    } catch (const boost::system::system_error&) {
        // A wait that was cancelled with the task: the call just ends.
        if (!cancelled(state))
            throw;
    }
}

// Makes at most one kind of change per call, the first that fits the error text, and returns true
// when the request is worth sending again. False leaves the body untouched. A change also removes
// its own condition, so the same complaint cannot trigger it twice.
bool relax_request(ApiFormat format, Json& body, std::string_view error_text)
{
    if (!body.is_object())
        return false;
    const std::string text = text::to_lower(error_text);
    static constexpr std::array refusals = {"not support", "unsupported", "not allowed", "unknown",
                                            "unrecognized", "extra field", "extra inputs"};
    bool refused = false;
    for (const char* refusal : refusals)
        refused = refused || contains(text, refusal);
    // Naming tools is not enough, the text must also refuse them: "invalid tool schema" keeps the
    // tools, "tools are not supported" drops them. `tool_choice` goes along, as it means nothing
    // without them.
    if ((contains(text, "tool") || contains(text, "function")) && refused && body.contains("tools")) {
        body.erase("tools");
        body.erase("tool_choice");
        return true;
    }
    if (format == ApiFormat::openai) {
        if (contains(text, "stream_options") && body.contains("stream_options")) {
            body.erase("stream_options");
            return true;
        }
        if (contains(text, "max_completion_tokens") && body.contains("max_tokens")) {
            // Moved out first, because erasing the old key destroys its value. The limit stays the
            // same under the new name.
            Json value = std::move(body["max_tokens"]);
            body.erase("max_tokens");
            body["max_completion_tokens"] = std::move(value);
            return true;
        }
        if (contains(text, "temperature") && body.contains("temperature")) {
            body.erase("temperature");
            return true;
        }
        return false;
    }
    auto limit = anthropic_limit(text);
    if (!limit || *limit == 0)
        return false;
    auto found = body.find("max_tokens");
    if (found == body.end())
        return false;
    auto current = count_of(*found);
    // The limit is only ever lowered; a body already within it has some other problem, and sending
    // it again would not help.
    if (!current || *current <= *limit)
        return false;
    *found = *limit;
    // The Messages API wants the thinking budget below `max_tokens`. With a new limit of 8192, a
    // budget of 10000 removes the thinking setting, while one of 4096 stays.
    if (auto thinking = body.find("thinking"); thinking != body.end() && thinking->is_object()) {
        auto budget = thinking->find("budget_tokens");
        if (budget != thinking->end()) {
            auto tokens = count_of(*budget);
            if (tokens && *tokens >= *limit)
                body.erase("thinking");
        }
    }
    return true;
}

}  // namespace kavra::llm
