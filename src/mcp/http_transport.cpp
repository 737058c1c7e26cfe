#include "mcp/http_transport.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>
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

namespace kavra::mcp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view mcp_protocol_header_value = "2025-06-18";
// Events already waiting after the reply are taken too, so that a body that ended with the
// reply leaves its connection to the pool instead of being cut.
constexpr int settled_events_after_reply = 4;

void drain_settled(http::Exchange& body)
{
    for (int i = 0; i < settled_events_after_reply; ++i) {
        auto event = body.try_next();
        if (!event || !std::holds_alternative<std::string>(*event))
            return;
    }
}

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

// Where a stream answer stands when it ends without the reply: the id of its last event, for
// resuming it with a GET.
struct StreamEnd {
    Result<std::optional<Json>> outcome;
    std::optional<std::string> last_event_id;
    bool resumable = false;
};

class HttpConnection final : public McpTransport, public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(std::shared_ptr<http::HttpClient> client, Url url, std::map<std::string, std::string> headers,
                   TransportOptions options)
        : client_(std::move(client))
        , url_(std::move(url))
        , headers_(std::move(headers))
        , options_(options)
    {
    }

    asio::awaitable<Result<Json>> request(std::string method, std::optional<Json> params,
                                          std::chrono::milliseconds timeout) override
    {
        auto self = shared_from_this();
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

    asio::awaitable<Result<void>> notify(std::string method, std::optional<Json> params,
                                         std::chrono::milliseconds timeout) override
    {
        auto self = shared_from_this();
        const Deadline deadline = std::chrono::steady_clock::now() + timeout;
        auto sent = co_await post_in_session(std::nullopt, deadline, jsonrpc_notification(method, params), false);
        if (!sent)
            co_return sent.error();
        co_return Result<void>();
    }

    // Ends the server's session with a DELETE, best effort and within a short limit: the
    // answer, or none, changes nothing here.
    asio::awaitable<void> close() override
    {
        auto self = shared_from_this();
        std::optional<std::string> session;
        {
            std::lock_guard held(session_mutex_);
            closed_ = true;
            session = std::exchange(session_id_, std::nullopt);
        }
        if (!session)
            co_return;
        http::RedirectRequest request{.method = "DELETE", .url = url_, .headers = configured_headers(headers_),
                                     .body = std::nullopt};
        add_header(request.headers, "MCP-Protocol-Version", std::string(mcp_protocol_header_value));
        add_header(request.headers, "Mcp-Session-Id", *session);
        (void)co_await send_until(*client_, std::move(request), std::chrono::steady_clock::now() + options_.session_end);
    }

private:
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
        co_return bool(notified.reply);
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

    // Reads the stream answer of a request; a stream that ends or breaks before the reply, after
    // events with ids, is resumed with a GET naming the last id, for as long as each resumed
    // stream brings new events and the deadline allows.
    asio::awaitable<Result<std::optional<Json>>> read_resumable_stream(http::Exchange& body, std::uint64_t id,
                                                                      Deadline deadline)
    {
        StreamEnd end = co_await read_stream(body, id, deadline, std::nullopt);
        while (end.resumable && end.last_event_id) {
            const std::string from = *end.last_event_id;
            auto answer = co_await send_until(*client_, build("GET", nullptr, session(), from), deadline);
            if (!answer)
                break;
            remember_session(answer->head);
            const std::string type = text::ascii_lower(visible_header(answer->head, "content-type").value_or(""));
            if (answer->head.status < 200 || answer->head.status > 299 || !type.starts_with("text/event-stream"))
                break;
            StreamEnd resumed = co_await read_stream(answer->body, id, deadline, from);
            if (resumed.resumable && resumed.last_event_id == from)
                break;
            end = std::move(resumed);
        }
        co_return std::move(end.outcome);
    }

    // The first event of the stream that is the reply to `id`; the rest is not read. Requests
    // of the server met on the way are answered at once.
    asio::awaitable<StreamEnd> read_stream(http::Exchange& body, std::uint64_t id, Deadline deadline,
                                           std::optional<std::string> last_event_id)
    {
        SseDecoder decoder(mcp_body_cap_bytes);
        auto take = [&](const SseEvent& sse) -> asio::awaitable<std::optional<Json>> {
            // An empty id forgets the last one, as in every event-stream reader.
            if (sse.id && sse.id->empty())
                last_event_id.reset();
            else if (sse.id)
                last_event_id = *sse.id;
            if (!may_carry_id(sse.data))
                co_return std::nullopt;
            if (auto reply = parse_response_with_id(sse.data, id))
                co_return reply;
            co_await answer_if_asked(sse.data, deadline);
            co_return std::nullopt;
        };
        for (;;) {
            std::vector<http::BodyEvent> batch = co_await next_batch_until(body, deadline);
            for (http::BodyEvent& event : batch) {
                if (auto* chunk = std::get_if<std::string>(&event)) {
                    SseDecoded decoded = decoder.push(*chunk);
                    for (const SseEvent& sse : decoded.events) {
                        std::optional<Json> reply = co_await take(sse);
                        if (reply) {
                            drain_settled(body);
                            co_return StreamEnd{std::optional<Json>(std::move(*reply)), std::nullopt, false};
                        }
                    }
                    if (decoded.error)
                        co_return StreamEnd{Error("MCP SSE: событие больше 64 МБ"), std::nullopt, false};
                    continue;
                }
                if (auto* failure = std::get_if<http::Failure>(&event))
                    co_return StreamEnd{Error("MCP SSE: " + failure_text(*failure)), std::move(last_event_id),
                                        !failure->timeout && !failure->cancelled};
                if (std::holds_alternative<http::BodyEnd>(event)) {
                    if (auto last = decoder.finish()) {
                        std::optional<Json> reply = co_await take(*last);
                        if (reply)
                            co_return StreamEnd{std::optional<Json>(std::move(*reply)), std::nullopt, false};
                    }
                    co_return StreamEnd{Error("MCP SSE-поток закончился без ответа"), std::move(last_event_id), true};
                }
            }
        }
    }

    // Posts the answer to a request that the server sent inside a stream; the server takes it
    // with 202 and nothing more is read.
    asio::awaitable<void> answer_if_asked(std::string_view data, Deadline deadline)
    {
        auto message = parse_json(data);
        if (!message)
            co_return;
        auto answer = answer_server_request(*message);
        if (!answer)
            co_return;
        (void)co_await post(std::nullopt, deadline, *answer);
    }

    const std::shared_ptr<http::HttpClient> client_;
    const Url url_;
    const std::map<std::string, std::string> headers_;
    const TransportOptions options_;
    std::atomic<std::uint64_t> next_id_{1};
    // Held only to read or replace the session, never across a wait.
    mutable std::mutex session_mutex_;
    std::optional<std::string> session_id_;
    bool had_session_ = false;  // the server has given a session id at some time
    bool renewing_ = false;     // a new session is being started
    bool closed_ = false;       // `close` ended the session: none is started again
    std::optional<std::optional<Json>> initialize_params_;
    // Held across the start of a new session, so calls that meet the same loss start one.
    AsyncLock renew_lock_;
};

}  // namespace

std::shared_ptr<McpTransport> start_http_transport(const McpServerConfig& config, const std::string& version,
                                                   TransportOptions options)
{
    return std::make_shared<HttpConnection>(make_mcp_http_client(version), *config.transport.url,
                                            config.transport.headers, options);
}

}  // namespace kavra::mcp
