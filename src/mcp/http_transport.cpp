#include "mcp/http_transport.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "core/sse_decoder.hpp"
#include "core/text.hpp"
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

class HttpConnection final : public McpTransport, public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(std::shared_ptr<llm::HttpClient> client, Url url, std::map<std::string, std::string> headers)
        : client_(std::move(client))
        , url_(std::move(url))
        , headers_(std::move(headers))
    {
    }

    asio::awaitable<Result<Json>> request(std::string method, std::optional<Json> params,
                                          std::chrono::milliseconds timeout) override
    {
        auto self = shared_from_this();
        const std::uint64_t id = next_id_.fetch_add(1);
        auto reply = co_await post(id, timeout, jsonrpc_request(id, method, params));
        if (!reply)
            co_return reply.error();
        co_return check_jsonrpc_response(**reply, id);
    }

    asio::awaitable<Result<void>> notify(std::string method, std::optional<Json> params,
                                         std::chrono::milliseconds timeout) override
    {
        auto self = shared_from_this();
        auto sent = co_await post(std::nullopt, timeout, jsonrpc_notification(method, params));
        if (!sent)
            co_return sent.error();
        co_return Result<void>();
    }

    // Nothing to end: the session stays with the server until it forgets it.
    asio::awaitable<void> close() override { co_return; }

private:
    llm::RedirectRequest build(const Json& message) const
    {
        llm::RedirectRequest request{.method = "POST", .url = url_, .headers = configured_headers(headers_),
                                     .body = message.dump()};
        add_header(request.headers, "Accept", "application/json, text/event-stream");
        add_header(request.headers, "MCP-Protocol-Version", std::string(mcp_protocol_header_value));
        if (!request.headers.find("content-type"))
            request.headers.set("Content-Type", "application/json");
        std::lock_guard held(session_mutex_);
        if (session_id_)
            add_header(request.headers, "Mcp-Session-Id", *session_id_);
        return request;
    }

    asio::awaitable<Result<std::optional<Json>>> post(std::optional<std::uint64_t> id,
                                                     std::chrono::milliseconds timeout, const Json& message)
    {
        const Deadline deadline = std::chrono::steady_clock::now() + timeout;
        auto answer = co_await send_until(*client_, build(message), deadline);
        if (!answer)
            co_return Error("MCP HTTP: " + answer.error().message);
        const http::ResponseHead& head = answer->head;
        if (auto session = visible_header(head, "mcp-session-id")) {
            std::lock_guard held(session_mutex_);
            session_id_ = std::move(*session);
        }
        if (head.status < 200 || head.status > 299) {
            auto body = co_await read_body_until(answer->body, deadline, mcp_error_body_bytes);
            const std::string text = body ? body->text : std::string();
            co_return Error("MCP HTTP " + http_status_text(head.status) + ": " + body_excerpt(text));
        }
        if (!id)
            co_return std::optional<Json>();
        const std::string type = text::ascii_lower(visible_header(head, "content-type").value_or(""));
        if (type.starts_with("text/event-stream"))
            co_return co_await read_stream(answer->body, *id, deadline);
        auto body = co_await read_body_until(answer->body, deadline, mcp_body_cap_bytes);
        if (!body)
            co_return Error("MCP HTTP: " + body.error().message);
        if (body->over)
            co_return Error("MCP HTTP: ответ больше 64 МБ");
        auto parsed = parse_json(body->text);
        if (!parsed)
            co_return Error("MCP прислал ни JSON, ни text/event-stream");
        co_return std::optional<Json>(std::move(*parsed));
    }

    // The first event of the stream that is the reply to `id`; the rest is not read.
    static asio::awaitable<Result<std::optional<Json>>> read_stream(http::Exchange& body, std::uint64_t id,
                                                                    Deadline deadline)
    {
        SseDecoder decoder(mcp_body_cap_bytes);
        for (;;) {
            http::BodyEvent event = co_await next_until(body, deadline);
            if (auto* chunk = std::get_if<std::string>(&event)) {
                SseDecoded decoded = decoder.push(*chunk);
                for (const SseEvent& sse : decoded.events) {
                    if (!may_carry_id(sse.data))
                        continue;
                    if (auto reply = parse_response_with_id(sse.data, id)) {
                        drain_settled(body);
                        co_return std::optional<Json>(std::move(*reply));
                    }
                }
                if (decoded.error)
                    co_return Error("MCP SSE: событие больше 64 МБ");
                continue;
            }
            if (auto* failure = std::get_if<http::Failure>(&event))
                co_return Error("MCP SSE: " + failure_text(*failure));
            if (std::holds_alternative<http::BodyEnd>(event)) {
                if (auto last = decoder.finish())
                    if (auto reply = parse_response_with_id(last->data, id))
                        co_return std::optional<Json>(std::move(*reply));
                co_return Error("MCP SSE-поток закончился без ответа");
            }
        }
    }

    const std::shared_ptr<llm::HttpClient> client_;
    const Url url_;
    const std::map<std::string, std::string> headers_;
    std::atomic<std::uint64_t> next_id_{1};
    // Held only to read or replace the id, never across a wait.
    mutable std::mutex session_mutex_;
    std::optional<std::string> session_id_;
};

}  // namespace

std::shared_ptr<McpTransport> start_http_transport(const McpServerConfig& config, const std::string& version)
{
    return std::make_shared<HttpConnection>(make_mcp_http_client(version), *config.transport.url,
                                            config.transport.headers);
}

}  // namespace kavra::mcp
