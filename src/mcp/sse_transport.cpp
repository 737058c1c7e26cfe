/*
 * Speaks MCP over the older SSE transport: one GET stays open as the event stream, and each
 * outgoing message is a POST of its own. A detached reader task decodes the stream, stores the URL
 * from an "endpoint" event and hands JSON messages to the connection, which matches replies to
 * waiting requests by id. Reader and connection share an endpoint watch and a stop signal, but the
 * reader refers to the connection only weakly, so releasing the transport also ends the reader.
 * The start returns a transport only once an endpoint is known, since no POST can be made before
 * that.
 */
#include "mcp/sse_transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>
#include <variant>

#include "core/sse_decoder.hpp"
#include "core/text.hpp"
#include "core/within_limit.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_http.hpp"

namespace kavra::mcp {

namespace asio = boost::asio;

namespace {

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The endpoint URL that the stream's reader announces: one value, replaced by each acceptable
// "endpoint" event; `changed` wakes the start's wait, and is closed when the reader ends.
struct EndpointWatch {
    // Room for one signal: a change that comes between the waiter's check and its receive is kept,
    // not lost.
    explicit EndpointWatch(const asio::any_io_executor& executor) : changed(executor, 1) {}

    // Gives a copy, because the reader may replace the URL while a POST is still using the earlier
    // one.
    std::optional<Url> get() const
    {
        std::lock_guard held(mutex);
        return url;
    }
    bool writer_gone() const
    {
        std::lock_guard held(mutex);
        return gone;
    }
    void set(Url value)
    {
        {
            // The URL is stored before the signal is sent, so the woken waiter finds it.
            std::lock_guard held(mutex);
            url = std::move(value);
        }
        // A full signal already wakes the waiter; one more is not needed.
        (void)changed.try_send(boost::system::error_code());
    }
    void writer_ended()
    {
        {
            // The flag is set before the channel closes: a waiter woken by the closing looks at
            // the flag to learn that no endpoint will follow.
            std::lock_guard held(mutex);
            gone = true;
        }
        changed.close();
    }

    mutable std::mutex mutex;
    std::optional<Url> url;
    bool gone = false;
    Signal changed;
};

// Marks the endpoint's writer gone however the reader's frame ends.
struct EndpointWriter {
    std::shared_ptr<EndpointWatch> watch;
    ~EndpointWriter() { watch->writer_ended(); }
};

// A refused endpoint does not end the start: it goes on waiting for an acceptable one until the
// stream ends or the time runs out.
void note_foreign_endpoint()
{
    std::fputs("MCP SSE: endpoint на другом адресе — отклонён\n", stderr);
    std::fflush(stderr);
}

// The sending half of the connection. It must be owned by a `shared_ptr`, since its calls keep
// themselves alive through `shared_from_this` and the reader and answer tasks hold weak
// references.
class SseConnection final : public McpTransport, public std::enable_shared_from_this<SseConnection> {
public:
    SseConnection(std::shared_ptr<http::HttpClient> client, std::map<std::string, std::string> headers,
                  std::shared_ptr<EndpointWatch> endpoint, std::shared_ptr<Signal> stop,
                  std::chrono::milliseconds answer_limit)
        : client_(std::move(client))
        , headers_(std::move(headers))
        , endpoint_(std::move(endpoint))
        , stop_(std::move(stop))
        , answer_limit_(answer_limit)
    {
    }

    // Closing the signal wakes a reader that waits for data; without it the stream would stay open
    // after the last owner is gone.
    ~SseConnection() override { stop_->close(); }

    PendingRequests& pending() { return pending_; }
    const std::shared_ptr<EndpointWatch>& endpoint() const { return endpoint_; }

    asio::awaitable<Result<Json>> request(std::string method, std::optional<Json> params,
                                          std::chrono::milliseconds timeout) override
    {
        // Keeps the connection alive while this call is suspended. It is declared before `forget`,
        // so it is destroyed after it, and the guard's reference to `pending_` stays valid.
        auto self = shared_from_this();
        if (closed_.load())
            co_return Error("MCP-сервер отключился");
        // The id is registered before the POST goes out, because the reply comes on the stream and
        // may arrive before the POST itself is answered.
        auto [id, slot] = pending_.register_request(co_await asio::this_coro::executor);
        // A POST cancelled by a stopped run leaves no id behind either.
        ForgetRequestOnExit forget{pending_, id};
        auto sent = co_await post(jsonrpc_request(id, method, params), timeout);
        if (!sent)
            co_return sent.error();
        // The POST was accepted, so the guard is disarmed and the id passes to the wait. The wait
        // is given the whole `timeout` anew, not what the POST left of it.
        forget.armed = false;
        co_return co_await wait_response(timeout, pending_, id, std::move(slot));
    }

    asio::awaitable<Result<void>> notify(std::string method, std::optional<Json> params,
                                         std::chrono::milliseconds timeout) override
    {
        auto self = shared_from_this();
        if (closed_.load())
            co_return Error("MCP-сервер отключился");
        // A notification has no id and no reply, so it is complete once its POST gets a 2xx
        // status.
        co_return co_await post(jsonrpc_notification(method, params), timeout);
    }

    asio::awaitable<void> close() override
    {
        close_now();
        co_return;
    }

    // A reply goes to its request; a request of the server is answered at once with a POST
    // from a task of its own, so that the reader goes on reading meanwhile.
    void dispatch(Json message)
    {
        // A message that yields no answer is treated as a reply and goes to the pending requests.
        auto answer = answer_server_request(message);
        if (!answer) {
            pending_.deliver(std::move(message));
            return;
        }
        // The task gets its data as arguments, not captures, because the lambda object is gone
        // before the coroutine finishes. The weak reference lets a connection released before the
        // task starts go away; once locked, it lives until the POST ends. A failed answer is
        // dropped, as nobody waits for its result.
        asio::co_spawn(
            stop_->get_executor(),
            [](std::weak_ptr<SseConnection> weak, Json answer) -> asio::awaitable<void> {
                if (auto connection = weak.lock())
                    (void)co_await connection->post(answer, connection->answer_limit_);
            }(weak_from_this(), std::move(*answer)),
            asio::detached);
    }

    // Fails the waiting requests and stops the reader, whose dropped answer closes the stream.
    void close_now()
    {
        // Set first, so that new calls are already refused while the waiting ones are being
        // failed.
        closed_.store(true);
        // When `clear` returns false the signal is left as it is; the destructor closes it in any
        // case.
        if (!pending_.clear())
            return;
        stop_->close();
    }

private:
    // After the stream has ended the last endpoint is still used: the reply then never comes
    // and the request runs into its time limit.
    asio::awaitable<Result<void>> post(const Json& message, std::chrono::milliseconds timeout)
    {
        // Read anew for each message, so a later "endpoint" event takes effect from the next POST
        // on.
        std::optional<Url> target = endpoint_->get();
        // The start hands out the connection only with an endpoint set, and it is never unset.
        // This case is left for an answer to a server request that came on the stream before the
        // endpoint.
        if (!target)
            co_return Error("MCP SSE: нет endpoint");
        http::RedirectRequest request{.method = "POST", .url = std::move(*target),
                                     .headers = configured_headers(headers_), .body = message.dump()};
        add_header(request.headers, "Accept", "application/json");
        // A content type from the server's configuration takes precedence over this default.
        if (!request.headers.find("content-type"))
            request.headers.set("Content-Type", "application/json");
        // One deadline covers both sending the request and reading an error body.
        const Deadline deadline = std::chrono::steady_clock::now() + timeout;
        auto answer = co_await send_until(*client_, std::move(request), deadline);
        if (!answer)
            co_return Error("MCP SSE POST: " + answer.error().message);
        const long status = answer->head.status;
        // Any 2xx status means only that the message was accepted; the body is not read, since the
        // reply comes on the stream.
        if (status >= 200 && status <= 299)
            co_return Result<void>();
        // If the body cannot be read in time the excerpt is made from an empty text, and the
        // status is still reported.
        auto body = co_await read_body_until(answer->body, deadline, mcp_error_body_bytes);
        const std::string text = body ? body->text : std::string();
        co_return Error("MCP SSE POST " + http_status_text(status) + ": " + body_excerpt(text));
    }

    const std::shared_ptr<http::HttpClient> client_;
    const std::map<std::string, std::string> headers_;
    const std::shared_ptr<EndpointWatch> endpoint_;
    // Nothing is ever sent on this channel; closing it is the whole signal, and it cannot be taken
    // back.
    const std::shared_ptr<Signal> stop_;
    // The time limit for the POST that answers a request of the server; own requests bring their
    // own.
    const std::chrono::milliseconds answer_limit_;
    PendingRequests pending_;
    // Atomic because calls may check it while another task closes the connection.
    std::atomic<bool> closed_{false};
};

void handle_event(const SseEvent& event, bool as_endpoint, const Url& base, const std::weak_ptr<SseConnection>& weak,
                  EndpointWatch& endpoint)
{
    // With `as_endpoint` false an "endpoint" event is treated like any other message.
    if (as_endpoint && event.event == "endpoint") {
        // The data may be relative: with a stream at path /sse, "/messages?s=1" names that path on
        // the same origin. Another origin is refused because the POSTs carry the configured
        // headers; an endpoint accepted earlier stays in use.
        auto target = Url::parse(text::trim(event.data), base);
        if (!target || !same_origin(*target, base)) {
            note_foreign_endpoint();
            return;
        }
        endpoint.set(std::move(*target));
        return;
    }
    // Only a message with an id can be delivered.
    if (!may_carry_id(event.data))
        return;
    auto message = parse_json(event.data);
    if (!message)
        return;
    if (auto connection = weak.lock())
        connection->dispatch(std::move(*message));
}

// Reads the stream until it ends, a chunk fails, an event outgrows the cap, or the connection
// is closed. Holds the connection only weakly, so releasing the transport ends it too.
asio::awaitable<void> sse_event_reader(http::Exchange body, Url base, std::weak_ptr<SseConnection> weak,
                                       std::shared_ptr<EndpointWatch> endpoint, std::shared_ptr<Signal> stop)
{
    // Lives in the coroutine's frame, so a start that waits for the endpoint is woken on every way
    // out, an exception included.
    EndpointWriter writer{endpoint};
    SseDecoder decoder(mcp_body_cap_bytes);
    bool stopped = false;
    bool ended = false;
    while (!ended && !stopped) {
        if (!stop->is_open()) {
            stopped = true;
            break;
        }
        // Chunks that already wait are taken without racing the stop signal.
        std::vector<http::BodyEvent> batch = body.try_batch();
        if (batch.empty()) {
            // Index 0 of the race is data, index 1 the stop signal. Closing the channel completes
            // the receive with an error code, which `as_tuple` gives back as a value instead of
            // throwing.
            auto reading = body.next_batch();
            auto stopping = stop->async_receive(asio::as_tuple(asio::use_awaitable));
            auto race = first_of(std::move(reading), std::move(stopping));
            auto outcome = co_await std::move(race);
            if (outcome.index() == 1) {
                stopped = true;
                break;
            }
            batch = std::get<0>(std::move(outcome));
        }
        for (http::BodyEvent& event : batch) {
            // Checked again for each item, so a close in the middle of a large batch leaves the
            // rest undelivered.
            if (!stop->is_open()) {
                stopped = true;
                break;
            }
            auto* chunk = std::get_if<std::string>(&event);
            if (std::holds_alternative<http::ResponseHead>(event))
                continue;
            // An item that is neither a chunk nor a response head ends the stream.
            if (!chunk) {
                ended = true;
                break;
            }
            SseDecoded decoded = decoder.push(*chunk);
            for (const SseEvent& sse : decoded.events)
                handle_event(sse, true, base, weak, *endpoint);
            // Looked at only after the decoded events were handled, so messages complete before
            // the fault still reach their requests.
            if (decoded.error) {
                ended = true;
                break;
            }
        }
    }
    // The signal is closed either after the waiting requests were cleared or by the connection's
    // destructor, so nothing is left to deliver or fail.
    if (stopped)
        co_return;
    // An event given out only at the stream's end may still be a reply, but is not accepted as an
    // endpoint.
    if (auto last = decoder.finish())
        handle_event(*last, false, base, weak, *endpoint);
    // Fails the waiting requests now instead of letting each run into its time limit. `closed_`
    // stays false, so later calls are still posted.
    if (auto connection = weak.lock())
        connection->pending().clear();
}

// Waits until the endpoint is known, the reader ends, or `deadline` passes.
asio::awaitable<Result<void>> wait_endpoint(EndpointWatch& endpoint, Deadline deadline)
{
    // Set once to an absolute time: further rounds of the loop do not extend the wait.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    for (;;) {
        // The endpoint is checked before the writer, so a stream that announced one and then ended
        // at once still counts as ready.
        if (endpoint.get())
            co_return Result<void>();
        if (endpoint.writer_gone())
            co_return Error("MCP SSE-поток закрылся до события endpoint");
        auto changing = endpoint.changed.async_receive(asio::as_tuple(asio::use_awaitable));
        auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto race = first_of(std::move(changing), std::move(expiry));
        auto outcome = co_await std::move(race);
        // `as_tuple` turns a cancellation into an ordinary outcome. Without this check a cancelled
        // start would look like a wake-up or a timeout and go on.
        auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
        if (outcome.index() == 1) {
            // The endpoint may have come at the last moment.
            if (endpoint.get())
                co_return Result<void>();
            co_return Error(ErrorCode::timed_out, "MCP SSE: не получен endpoint");
        }
    }
}

}  // namespace

// Opens the stream, starts its reader and waits for the endpoint. The configuration must hold a
// URL and outlive the call. `config.timeout` applies to the GET and to the endpoint wait
// separately: with 30 s, a GET answered after 20 s still leaves 30 s for the endpoint, 50 s in
// all.
asio::awaitable<Result<std::shared_ptr<McpTransport>>> start_sse_transport(const McpServerConfig& config,
                                                                         std::string version, TransportOptions options)
{
    auto client = make_mcp_http_client(version);
    const Url& base = *config.transport.url;
    http::RedirectRequest get{.method = "GET", .url = base, .headers = configured_headers(config.transport.headers),
                             .body = std::nullopt};
    add_header(get.headers, "Accept", "text/event-stream");
    auto answer = co_await send_until(*client, std::move(get), std::chrono::steady_clock::now() + config.timeout);
    if (!answer)
        co_return Error("MCP SSE GET: " + answer.error().message);
    const long status = answer->head.status;
    if (status < 200 || status > 299)
        co_return Error("MCP SSE GET: " + http_status_text(status));

    auto executor = co_await asio::this_coro::executor;
    auto endpoint = std::make_shared<EndpointWatch>(executor);
    auto stop = std::make_shared<Signal>(executor, 1);
    auto connection = std::make_shared<SseConnection>(client, config.transport.headers, endpoint, stop,
                                                      options.server_answer);
    // The reader must run before the wait below, as it alone sets the endpoint. Its parameter is a
    // weak reference, so if this start is cancelled the local `connection` is the last owner and
    // its destructor stops the reader.
    asio::co_spawn(executor,
                   sse_event_reader(std::move(answer->body), base, connection, endpoint, stop),
                   asio::detached);
    auto ready = co_await wait_endpoint(*endpoint, std::chrono::steady_clock::now() + config.timeout);
    if (!ready) {
        // Stops the reader at once, which also drops the open stream.
        connection->close_now();
        co_return ready.error();
    }
    co_return std::shared_ptr<McpTransport>(std::move(connection));
}

}  // namespace kavra::mcp
