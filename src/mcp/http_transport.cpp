#include "mcp/http_transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>
#include <variant>

#include "core/async_lock.hpp"
#include "core/sse_decoder.hpp"
#include "core/text.hpp"
#include "core/within_limit.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_http.hpp"
#include "mcp/sse_retry.hpp"

namespace kavra::mcp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view mcp_protocol_header_value = "2025-06-18";
// Events already waiting after the reply are taken too, so that a body that ended with the
// reply leaves its connection to the pool instead of being cut.
constexpr int settled_events_after_reply = 4;

// Closed, never sent to: ends the server's own stream and its waits.
using StopSignal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

void drain_settled(http::Exchange& body)
{
    for (int i = 0; i < settled_events_after_reply; ++i) {
        auto event = body.try_next();
        if (!event || !std::holds_alternative<std::string>(*event))
            return;
    }
}

bool is_blank_data(std::string_view text)
{
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::string resumption_failed_text(int attempts)
{
    return "MCP-сервер " + std::to_string(attempts) + " раз подряд закрыл поток, не прислав ответа";
}

// Throws `operation_aborted` when the awaiting task was stopped.
asio::awaitable<void> throw_if_task_stopped()
{
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<void> pause_stream_for(std::chrono::steady_clock::duration wait)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Waits `wait`, or until `deadline` when that comes first: then gives false. A stopped task
// is rethrown.
asio::awaitable<bool> pause_within(std::chrono::milliseconds wait, Deadline deadline)
{
    const auto now = std::chrono::steady_clock::now();
    const bool in_time = deadline - now > wait;
    co_await pause_stream_for(in_time ? std::chrono::steady_clock::duration(wait) : deadline - now);
    co_await throw_if_task_stopped();
    co_return in_time;
}

// Waits `wait` unless `stop` closes first: then gives false.
asio::awaitable<bool> pause_unless_stopped(std::chrono::milliseconds wait, StopSignal& stop)
{
    auto waiting = pause_stream_for(wait);
    auto stopping = stop.async_receive(asio::as_tuple(asio::use_awaitable));
    auto raced = co_await first_of(std::move(waiting), std::move(stopping));
    co_return raced.index() == 0 && stop.is_open();
}

// How a broken event stream is taken up again: the wait before each GET, which is the
// server's last "retry" once it gave one, else a wait that doubles from the first up to the
// cap and starts again after a message; and how many fruitless GETs in a row end it. For a
// request's stream a GET is fruitless when it fails or its stream brings no message; for the
// server's own stream, which may stay quiet for good, only when it fails.
class Resumption {
public:
    enum class Counts { streams_without_message, failed_gets };

    Resumption(const TransportOptions& options, Counts counts)
        : first_(options.resume_first)
        , cap_(options.resume_cap)
        , limit_(options.resume_limit)
        , counts_(counts)
        , backoff_(options.resume_first)
    {
    }

    bool exhausted() const { return fruitless_ >= limit_; }
    int limit() const { return limit_; }

    std::chrono::milliseconds next_wait()
    {
        if (retry_)
            return *retry_;
        const std::chrono::milliseconds wait = backoff_;
        backoff_ = std::min(backoff_ * 2, cap_);
        return wait;
    }

    void heard(std::optional<std::chrono::milliseconds> retry)
    {
        if (retry)
            retry_ = retry;
    }
    void failed() { ++fruitless_; }
    void opened()
    {
        if (counts_ == Counts::failed_gets)
            fruitless_ = 0;
    }
    void ended(bool brought_message)
    {
        if (brought_message) {
            fruitless_ = 0;
            backoff_ = first_;
        } else if (counts_ == Counts::streams_without_message) {
            ++fruitless_;
        }
    }

private:
    const std::chrono::milliseconds first_;
    const std::chrono::milliseconds cap_;
    const int limit_;
    const Counts counts_;
    std::chrono::milliseconds backoff_;
    std::optional<std::chrono::milliseconds> retry_;
    int fruitless_ = 0;
};

// What one POST brought back.
struct Posted {
    Result<std::optional<Json>> reply;
    // The server has lost the session the POST was sent in (`sent_session`, none when it went
    // without one): a 404 to a POST that named a session, or a 400 to one that named none
    // after the server had given one (a restarted server that is asked before it is known).
    bool session_gone = false;
    std::optional<std::string> sent_session;
    // The session id the answer carried, if any.
    std::optional<std::string> answered_session;
};

// Whether a POST goes in the remembered session or in none (the "initialize" of a new one).
enum class InSession { remembered, none };

// Where a stream stands when it ends: the reply, or why none came, and what resuming it needs.
struct StreamEnd {
    Result<std::optional<Json>> outcome;
    std::optional<std::string> last_event_id;
    bool resumable = false;
    bool brought_message = false;  // an event with data: a message of the server
    std::optional<std::chrono::milliseconds> retry;
    bool stopped = false;  // the stream was ended on our side
};

// What a GET for an event stream brought.
struct StreamGet {
    enum class Kind {
        stream,   // a stream to read
        failed,   // no answer, or a server error: worth another try
        refused,  // any other answer (405: the server offers no such stream)
    };
    Kind kind = Kind::failed;
    std::optional<http::HttpAnswer> answer;
    std::optional<std::string> sent_session;
};

// Answers a request of the server met in a stream.
using AnswerAsked = std::function<asio::awaitable<void>(std::string data)>;

// Reads an event stream until the event that is the reply to `id` (none: never), its end, a
// failure, `deadline` (none: no limit) or the closing of `stop` (none: not watched). Requests
// of the server met on the way are answered at once.
asio::awaitable<StreamEnd> read_stream(http::Exchange& body, std::optional<std::uint64_t> id,
                                       std::optional<Deadline> deadline, std::optional<std::string> last_event_id,
                                       const AnswerAsked& answer, StopSignal* stop)
{
    SseDecoder decoder(mcp_body_cap_bytes);
    SseRetryWatch retry;
    bool brought_message = false;
    auto end = [&](Result<std::optional<Json>> outcome, bool resumable) {
        return StreamEnd{.outcome = std::move(outcome),
                         .last_event_id = last_event_id,
                         .resumable = resumable,
                         .brought_message = brought_message,
                         .retry = retry.retry()};
    };
    auto take = [&](const SseEvent& sse) -> asio::awaitable<std::optional<Json>> {
        // An empty id forgets the last one, as in every event-stream reader.
        if (sse.id && sse.id->empty())
            last_event_id.reset();
        else if (sse.id)
            last_event_id = *sse.id;
        if (!is_blank_data(sse.data))
            brought_message = true;
        if (!may_carry_id(sse.data))
            co_return std::nullopt;
        if (id) {
            if (auto reply = parse_response_with_id(sse.data, *id))
                co_return reply;
        }
        co_await answer(sse.data);
        co_return std::nullopt;
    };
    for (;;) {
        std::vector<http::BodyEvent> batch;
        if (stop) {
            if (!stop->is_open()) {
                StreamEnd stopped = end(Error("MCP-сервер отключился"), false);
                stopped.stopped = true;
                co_return stopped;
            }
            // Chunks that already wait are taken without racing the stop.
            batch = body.try_batch();
            if (batch.empty()) {
                auto reading = next_batch_until(body, deadline);
                auto stopping = stop->async_receive(asio::as_tuple(asio::use_awaitable));
                auto raced = co_await first_of(std::move(reading), std::move(stopping));
                if (raced.index() == 1)
                    continue;
                batch = std::get<0>(std::move(raced));
            }
        } else {
            batch = co_await next_batch_until(body, deadline);
        }
        for (http::BodyEvent& event : batch) {
            if (auto* chunk = std::get_if<std::string>(&event)) {
                retry.push(*chunk);
                SseDecoded decoded = decoder.push(*chunk);
                for (const SseEvent& sse : decoded.events) {
                    std::optional<Json> reply = co_await take(sse);
                    if (reply) {
                        drain_settled(body);
                        co_return end(std::optional<Json>(std::move(*reply)), false);
                    }
                }
                if (decoded.error)
                    co_return end(Error("MCP SSE: событие больше 64 МБ"), false);
                continue;
            }
            if (auto* failure = std::get_if<http::Failure>(&event))
                co_return end(Error("MCP SSE: " + failure_text(*failure)), !failure->timeout && !failure->cancelled);
            if (std::holds_alternative<http::BodyEnd>(event)) {
                if (auto last = decoder.finish()) {
                    std::optional<Json> reply = co_await take(*last);
                    if (reply)
                        co_return end(std::optional<Json>(std::move(*reply)), false);
                }
                co_return end(Error("MCP SSE-поток закончился без ответа"), true);
            }
        }
    }
}

class HttpConnection final : public McpTransport, public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(std::shared_ptr<http::HttpClient> client, Url url, std::map<std::string, std::string> headers,
                   TransportOptions options)
        : client_(std::move(client))
        , url_(std::move(url))
        , headers_(std::move(headers))
        , options_(std::move(options))
    {
    }

    ~HttpConnection() override
    {
        if (stream_stop_)
            stream_stop_->close();
    }

    asio::awaitable<Result<Json>> request(std::string method, std::optional<Json> params,
                                          std::chrono::milliseconds timeout) override
    {
        auto self = shared_from_this();
        note_executor(co_await asio::this_coro::executor);
        const Deadline deadline = std::chrono::steady_clock::now() + timeout;
        const std::uint64_t id = next_id_.fetch_add(1);
        const Json message = jsonrpc_request(id, method, params);
        auto reply = co_await post_in_session(id, deadline, message, method == "initialize");
        if (!reply)
            co_return reply.error();
        auto result = check_jsonrpc_response(**reply, id);
        if (result && method == "initialize") {
            // Kept to start a new session the same way when the server forgets this one.
            std::lock_guard held(session_mutex_);
            initialize_params_ = params;
        }
        co_return result;
    }

    // After "notifications/initialized" the server's own stream is opened, with the same
    // time limit for the head of its answer.
    asio::awaitable<Result<void>> notify(std::string method, std::optional<Json> params,
                                         std::chrono::milliseconds timeout) override
    {
        auto self = shared_from_this();
        const auto executor = co_await asio::this_coro::executor;
        note_executor(executor);
        const Deadline deadline = std::chrono::steady_clock::now() + timeout;
        auto sent = co_await post_in_session(std::nullopt, deadline, jsonrpc_notification(method, params), false);
        if (!sent)
            co_return sent.error();
        if (method == "notifications/initialized")
            open_server_stream(executor, timeout);
        co_return Result<void>();
    }

    asio::awaitable<void> close() override
    {
        co_await end_session(std::chrono::steady_clock::now() + options_.session_end);
    }

    // Ends the server's stream and the session, the latter with a DELETE, best effort and
    // until `deadline`: the answer, or none, changes nothing here. No session is started again.
    asio::awaitable<void> end_session(Deadline deadline)
    {
        auto self = shared_from_this();
        std::optional<std::string> session;
        std::shared_ptr<StopSignal> stop;
        {
            std::lock_guard held(session_mutex_);
            closed_ = true;
            session = std::exchange(session_id_, std::nullopt);
            stop = stream_stop_;
        }
        if (stop)
            stop->close();
        if (!session)
            co_return;
        http::RedirectRequest request{.method = "DELETE", .url = url_, .headers = configured_headers(headers_),
                                     .body = std::nullopt};
        add_header(request.headers, "MCP-Protocol-Version", std::string(mcp_protocol_header_value));
        add_header(request.headers, "Mcp-Session-Id", *session);
        (void)co_await send_until(*client_, std::move(request), deadline);
    }

    // The executor of the first call: where the exit runs `end_session`. None before any call,
    // when there is no session either.
    std::optional<asio::any_io_executor> executor() const
    {
        std::lock_guard held(session_mutex_);
        return executor_;
    }

private:
    void note_executor(const asio::any_io_executor& executor)
    {
        std::lock_guard held(session_mutex_);
        if (!executor_)
            executor_ = executor;
    }

    http::RedirectRequest build(std::string method, const Json* message, const std::optional<std::string>& session,
                               const std::optional<std::string>& last_event_id) const
    {
        http::RedirectRequest request{.method = std::move(method), .url = url_, .headers = configured_headers(headers_),
                                     .body = std::nullopt};
        if (message) {
            request.body = message->dump();
            add_header(request.headers, "Accept", "application/json, text/event-stream");
        } else {
            add_header(request.headers, "Accept", "text/event-stream");
        }
        add_header(request.headers, "MCP-Protocol-Version", std::string(mcp_protocol_header_value));
        if (message && !request.headers.find("content-type"))
            request.headers.set("Content-Type", "application/json");
        if (session)
            add_header(request.headers, "Mcp-Session-Id", *session);
        if (last_event_id)
            add_header(request.headers, "Last-Event-ID", *last_event_id);
        return request;
    }

    std::optional<std::string> session() const
    {
        std::lock_guard held(session_mutex_);
        return session_id_;
    }

    std::optional<std::string> remember_session(const http::ResponseHead& head)
    {
        auto session = visible_header(head, "mcp-session-id");
        if (session) {
            std::lock_guard held(session_mutex_);
            session_id_ = *session;
            had_session_ = true;
        }
        return session;
    }

    bool renewing() const
    {
        std::lock_guard held(session_mutex_);
        return renewing_;
    }

    // The renewal lock, or none when the deadline passes first.
    asio::awaitable<std::optional<AsyncLock::Held>> acquire_renewal(Deadline deadline)
    {
        // A lock granted as the deadline passed is let go again with its holder.
        auto acquiring = within_limit(renew_lock_.acquire(), deadline - std::chrono::steady_clock::now());
        co_return co_await std::move(acquiring);
    }

    // A server that has lost the session (see `Posted::session_gone`) gets a new one, and the
    // message is sent once more in it. A call made while a new session is being started waits
    // for it first: sent in the old session it would only be refused once more, and sent in
    // none while the server's answer is awaited it would be refused for good.
    asio::awaitable<Result<std::optional<Json>>> post_in_session(std::optional<std::uint64_t> id, Deadline deadline,
                                                                const Json& message, bool initializing)
    {
        if (!initializing && renewing())
            (void)co_await acquire_renewal(deadline);
        Posted first = co_await post(id, deadline, message);
        if (!first.session_gone || initializing)
            co_return std::move(first.reply);
        auto renewed = co_await renew_session(first.sent_session, deadline);
        if (!renewed)
            co_return std::move(first.reply);
        Posted again = co_await post(id, deadline, message);
        co_return std::move(again.reply);
    }

    // Starts a new session in place of `gone`, unless another call already did; one at a time,
    // the other calls that met the same loss wait for its outcome. Gives false when no new
    // session could be started (then the refusal stands).
    asio::awaitable<bool> renew_session(const std::optional<std::string>& gone, Deadline deadline)
    {
        std::optional<AsyncLock::Held> held_lock = co_await acquire_renewal(deadline);
        if (!held_lock)
            co_return false;
        std::optional<Json> params;
        {
            std::lock_guard held(session_mutex_);
            if (closed_ || !initialize_params_)
                co_return false;
            if (session_id_ != gone)
                co_return session_id_.has_value();
            params = *initialize_params_;
            renewing_ = true;
        }
        struct EndRenewal {
            HttpConnection& connection;
            ~EndRenewal()
            {
                std::lock_guard held(connection.session_mutex_);
                connection.renewing_ = false;
            }
        } end_renewal{*this};
        // The old session id stays until the new one is known: a call that was already under
        // way is refused in the old session and comes here, where it waits for this outcome.
        const std::uint64_t id = next_id_.fetch_add(1);
        Posted initialized = co_await post(id, deadline, jsonrpc_request(id, "initialize", params), InSession::none);
        if (!initialized.reply || !check_jsonrpc_response(**initialized.reply, id))
            co_return false;
        if (!initialized.answered_session) {
            // The new session has no id: the old one must not be sent any more.
            std::lock_guard held(session_mutex_);
            session_id_.reset();
        }
        Posted notified = co_await post(std::nullopt, deadline, jsonrpc_notification("notifications/initialized", std::nullopt));
        if (!notified.reply)
            co_return false;
        // The stream of the lost session has most likely ended with it.
        std::optional<std::chrono::milliseconds> head_limit;
        {
            std::lock_guard held(session_mutex_);
            head_limit = stream_head_limit_;
        }
        if (head_limit)
            open_server_stream(co_await asio::this_coro::executor, *head_limit);
        co_return true;
    }

    asio::awaitable<Posted> post(std::optional<std::uint64_t> id, Deadline deadline, const Json& message,
                                 InSession in_session = InSession::remembered)
    {
        const std::optional<std::string> sent_session =
            in_session == InSession::remembered ? session() : std::optional<std::string>();
        auto answer = co_await send_until(*client_, build("POST", &message, sent_session, std::nullopt), deadline);
        if (!answer)
            co_return Posted{.reply = Error("MCP HTTP: " + answer.error().message)};
        const http::ResponseHead& head = answer->head;
        std::optional<std::string> answered_session = remember_session(head);
        if (head.status < 200 || head.status > 299) {
            auto body = co_await read_body_until(answer->body, deadline, mcp_error_body_bytes);
            const std::string text = body ? body->text : std::string();
            Posted failed{.reply = Error("MCP HTTP " + http_status_text(head.status) + ": " + body_excerpt(text)),
                          .sent_session = sent_session,
                          .answered_session = std::move(answered_session)};
            if (head.status == 404 && sent_session)
                failed.session_gone = true;
            if (head.status == 400 && !sent_session && in_session == InSession::remembered) {
                std::lock_guard held(session_mutex_);
                failed.session_gone = had_session_;
            }
            co_return failed;
        }
        if (!id)
            co_return Posted{.reply = std::optional<Json>(), .answered_session = std::move(answered_session)};
        const std::string type = text::ascii_lower(visible_header(head, "content-type").value_or(""));
        if (type.starts_with("text/event-stream")) {
            // Awaited into a variable first: GCC 12 destroys a co_await result twice inside a
            // braced initialiser.
            Result<std::optional<Json>> reply = co_await read_resumable_stream(answer->body, *id, deadline);
            co_return Posted{.reply = std::move(reply), .answered_session = std::move(answered_session)};
        }
        auto body = co_await read_body_until(answer->body, deadline, mcp_body_cap_bytes);
        if (!body)
            co_return Posted{.reply = Error("MCP HTTP: " + body.error().message)};
        if (body->over)
            co_return Posted{.reply = Error("MCP HTTP: ответ больше 64 МБ")};
        auto parsed = parse_json(body->text);
        if (!parsed)
            co_return Posted{.reply = Error("MCP прислал ни JSON, ни text/event-stream")};
        co_return Posted{.reply = std::optional<Json>(std::move(*parsed)), .answered_session = std::move(answered_session)};
    }

    // A GET for an event stream, resumed from `last_event_id` when one is given.
    asio::awaitable<StreamGet> get_stream(std::optional<std::string> last_event_id, Deadline deadline)
    {
        StreamGet got;
        got.sent_session = session();
        auto answer = co_await send_until(*client_, build("GET", nullptr, got.sent_session, last_event_id), deadline);
        if (!answer)
            co_return got;
        remember_session(answer->head);
        const long status = answer->head.status;
        const std::string type = text::ascii_lower(visible_header(answer->head, "content-type").value_or(""));
        if (status >= 200 && status <= 299 && type.starts_with("text/event-stream")) {
            got.kind = StreamGet::Kind::stream;
            got.answer.emplace(std::move(*answer));
        } else {
            got.kind = status >= 500 ? StreamGet::Kind::failed : StreamGet::Kind::refused;
        }
        co_return got;
    }

    AnswerAsked answer_until(Deadline deadline)
    {
        return [this, deadline](std::string data) { return answer_if_asked(std::move(data), deadline); };
    }

    // Reads the stream answer of a request. A stream that ends or breaks before the reply,
    // after events with ids, is resumed with a GET naming the last id, after the wait the
    // server asked for (see `Resumption`), until the reply, the deadline, a refusal, a resumed
    // stream with nothing new at all, or too many fruitless GETs in a row.
    asio::awaitable<Result<std::optional<Json>>> read_resumable_stream(http::Exchange& body, std::uint64_t id,
                                                                      Deadline deadline)
    {
        Resumption resumption(options_, Resumption::Counts::streams_without_message);
        const AnswerAsked answer = answer_until(deadline);
        StreamEnd end = co_await read_stream(body, id, deadline, std::nullopt, answer, nullptr);
        resumption.heard(end.retry);
        while (end.resumable && end.last_event_id) {
            if (resumption.exhausted())
                co_return Error(resumption_failed_text(resumption.limit()));
            if (!co_await pause_within(resumption.next_wait(), deadline))
                co_return Error(ErrorCode::timed_out, "MCP SSE: " + failure_text(http::Failure{.timeout = true}));
            const std::string from = *end.last_event_id;
            StreamGet got = co_await get_stream(from, deadline);
            if (got.kind == StreamGet::Kind::refused)
                break;
            if (got.kind == StreamGet::Kind::failed) {
                resumption.failed();
                continue;
            }
            StreamEnd resumed = co_await read_stream(got.answer->body, id, deadline, from, answer, nullptr);
            resumption.heard(resumed.retry);
            // A server that cannot resume the stream gives it back empty: asking again changes nothing.
            if (resumed.resumable && resumed.last_event_id == from && !resumed.brought_message)
                break;
            resumption.ended(resumed.brought_message);
            end = std::move(resumed);
        }
        co_return std::move(end.outcome);
    }

    // Posts the answer to a request that the server sent inside a stream; the server takes it
    // with 202 and nothing more is read.
    asio::awaitable<void> answer_if_asked(std::string data, Deadline deadline)
    {
        auto message = parse_json(data);
        if (!message)
            co_return;
        auto answer = answer_server_request(*message);
        if (!answer)
            co_return;
        (void)co_await post(std::nullopt, deadline, *answer);
    }

    // Opens the server's own stream, unless it runs already or the session has ended.
    void open_server_stream(const asio::any_io_executor& executor, std::chrono::milliseconds head_limit)
    {
        std::shared_ptr<StopSignal> stop;
        {
            std::lock_guard held(session_mutex_);
            stream_head_limit_ = head_limit;
            if (closed_ || stream_running_)
                return;
            if (!stream_stop_)
                stream_stop_ = std::make_shared<StopSignal>(executor, 1);
            stream_running_ = true;
            stop = stream_stop_;
        }
        asio::co_spawn(executor, server_stream(weak_from_this(), std::move(stop), options_, head_limit),
                       asio::detached);
    }

    static asio::awaitable<void> answer_weakly(std::weak_ptr<HttpConnection> weak, std::string data,
                                               std::chrono::milliseconds limit)
    {
        if (auto connection = weak.lock())
            co_await connection->answer_if_asked(std::move(data), std::chrono::steady_clock::now() + limit);
    }

    // The stream on which the server sends what belongs to no request of ours (its own
    // requests, notifications), opened with a GET once the session is set up. Requests that
    // come on it are answered as those in a request's stream. A stream that ends or breaks is
    // taken up again, from its last event id, after the wait the server asked for (see
    // `Resumption`); it ends for good when the server refuses the GET (405: it offers none),
    // after too many failed GETs in a row, or when the session ends or the transport is
    // released. Holds the connection only weakly, except while a GET or an answer is sent.
    static asio::awaitable<void> server_stream(std::weak_ptr<HttpConnection> weak, std::shared_ptr<StopSignal> stop,
                                               TransportOptions options, std::chrono::milliseconds head_limit)
    {
        struct Ended {
            std::weak_ptr<HttpConnection> weak;
            ~Ended()
            {
                if (auto connection = weak.lock()) {
                    std::lock_guard held(connection->session_mutex_);
                    connection->stream_running_ = false;
                }
            }
        } ended{weak};
        const AnswerAsked answer = [weak, limit = options.server_answer](std::string data) {
            return answer_weakly(weak, std::move(data), limit);
        };
        Resumption resumption(options, Resumption::Counts::failed_gets);
        std::optional<std::string> last_event_id;
        std::optional<std::string> stream_session;
        bool wait = false;
        for (;;) {
            if (wait && (resumption.exhausted() || !co_await pause_unless_stopped(resumption.next_wait(), *stop)))
                co_return;
            wait = true;
            StreamGet got;
            {
                auto connection = weak.lock();
                if (!connection || !stop->is_open())
                    co_return;
                // The event ids of a lost session's stream mean nothing in the new one.
                std::optional<std::string> session = connection->session();
                if (session != stream_session)
                    last_event_id.reset();
                stream_session = session;
                auto getting = connection->get_stream(last_event_id, std::chrono::steady_clock::now() + head_limit);
                auto stopping = stop->async_receive(asio::as_tuple(asio::use_awaitable));
                auto raced = co_await first_of(std::move(getting), std::move(stopping));
                if (raced.index() == 1)
                    co_return;
                got = std::get<0>(std::move(raced));
                if (got.kind == StreamGet::Kind::refused && connection->session() != got.sent_session) {
                    // Refused in a session that was renewed meanwhile: the new one is asked at once.
                    wait = false;
                    continue;
                }
            }
            if (got.kind == StreamGet::Kind::refused)
                co_return;
            if (got.kind == StreamGet::Kind::failed) {
                resumption.failed();
                continue;
            }
            resumption.opened();
            StreamEnd end = co_await read_stream(got.answer->body, std::nullopt, std::nullopt, last_event_id, answer,
                                                 stop.get());
            if (end.stopped || !end.resumable)
                co_return;
            resumption.heard(end.retry);
            resumption.ended(end.brought_message);
            last_event_id = end.last_event_id;
        }
    }

    const std::shared_ptr<http::HttpClient> client_;
    const Url url_;
    const std::map<std::string, std::string> headers_;
    const TransportOptions options_;
    std::atomic<std::uint64_t> next_id_{1};
    // Held only to read or replace the fields below, never across a wait.
    mutable std::mutex session_mutex_;
    std::optional<std::string> session_id_;
    bool had_session_ = false;  // the server has given a session id at some time
    bool renewing_ = false;     // a new session is being started
    bool closed_ = false;       // the session was ended: none is started again
    std::optional<std::optional<Json>> initialize_params_;
    std::optional<asio::any_io_executor> executor_;
    // The server's own stream: whether its task runs, the signal that ends it, and the time
    // limit on the head of its GET.
    bool stream_running_ = false;
    std::shared_ptr<StopSignal> stream_stop_;
    std::optional<std::chrono::milliseconds> stream_head_limit_;
    // Held across the start of a new session, so calls that meet the same loss start one.
    AsyncLock renew_lock_;
};

asio::awaitable<void> end_held_session(std::shared_ptr<HttpConnection> connection, Deadline deadline)
{
    co_await connection->end_session(deadline);
}

}  // namespace

void OpenSessions::add(const std::shared_ptr<McpTransport>& transport)
{
    std::lock_guard held(mutex_);
    std::erase_if(transports_, [](const std::weak_ptr<McpTransport>& noted) { return noted.expired(); });
    transports_.push_back(transport);
}

void OpenSessions::end_all(std::chrono::milliseconds limit)
{
    std::vector<std::weak_ptr<McpTransport>> noted;
    {
        std::lock_guard held(mutex_);
        noted.swap(transports_);
    }
    const Deadline deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::future<void>> ending;
    for (const auto& weak : noted) {
        auto connection = std::dynamic_pointer_cast<HttpConnection>(weak.lock());
        if (!connection)
            continue;
        auto executor = connection->executor();
        if (!executor)
            continue;
        ending.push_back(asio::co_spawn(*executor, end_held_session(std::move(connection), deadline), asio::use_future));
    }
    for (auto& done : ending)
        done.wait_until(deadline);
}

std::shared_ptr<McpTransport> start_http_transport(const McpServerConfig& config, const std::string& version,
                                                   TransportOptions options)
{
    auto sessions = options.sessions;
    auto connection = std::make_shared<HttpConnection>(make_mcp_http_client(version), *config.transport.url,
                                                       config.transport.headers, std::move(options));
    if (sessions)
        sessions->add(connection);
    return connection;
}

}  // namespace kavra::mcp
