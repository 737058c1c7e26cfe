/*
 * Bounds the waits on an HTTP answer with a deadline and turns their outcomes into results the MCP
 * code can report. A request goes through `send_until` for its head, then `read_body_until` or
 * `next_batch_until` takes the body's events. After each wait the coroutine's own cancellation is
 * looked at first and the time-out second, so a stopped run is never reported as a slow or failed
 * server. The remaining functions keep no state and build headers, judge redirects and word
 * statuses.
 */
#include "mcp/mcp_http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <variant>
#include <vector>

#include "core/http/status_text.hpp"
#include "core/within_limit.hpp"
#include "mcp/jsonrpc.hpp"

namespace kavra::mcp {

namespace asio = boost::asio;

namespace {

constexpr std::size_t max_requested_urls = 5;

// Throws `operation_aborted` when the awaiting coroutine was cancelled (a stopped run): the
// raced wait then ended with a cancelled failure that is no answer of the server.
asio::awaitable<void> rethrow_if_stopped()
{
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

http::Failure timed_out()
{
    return http::Failure{.connect = false, .timeout = true, .cancelled = false, .cause = {}};
}

bool visible_or_tab(std::string_view text)
{
    // Allows 0x20 to 0x7E and the tab. CR, LF, DEL and each byte of a non-ASCII UTF-8 character
    // are refused; an empty text passes.
    for (unsigned char c : text)
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return false;
    return true;
}

}  // namespace

void add_header(http::HeaderMap& headers, const std::string& name, const std::string& value)
{
    if (const http::HeaderValue* present = headers.find(name)) {
        // The present value is copied whole and only its text extended, so the mark that
        // `configured_headers` puts on a value survives the join. A configured "a" and an added
        // "b" give "a, b".
        http::HeaderValue joined = *present;
        joined.text += ", " + value;
        headers.set(name, std::move(joined));
        return;
    }
    headers.set(name, value);
}

http::HeaderMap configured_headers(const std::map<std::string, std::string>& headers)
{
    http::HeaderMap out;
    // A configured header may carry a credential: it is never written to any log.
    for (const auto& [name, value] : headers)
        out.set(name, http::HeaderValue{value, true});
    return out;
}

bool same_origin_redirect_policy(const Url& target, const std::vector<Url>& requested)
{
    // `requested` counts the first URL too: with four in the chain a fifth may be requested, with
    // five the redirect is refused. The origin is compared with the first URL, not the latest hop,
    // so a chain cannot drift to another host step by step.
    if (requested.empty() || requested.size() >= max_requested_urls)
        return false;
    return same_origin(target, requested.front());
}

std::shared_ptr<http::HttpClient> make_mcp_http_client(const std::string& version)
{
    http::HttpClientSettings settings;
    settings.user_agent = "Kavra-Desktop/" + version;
    settings.redirect_policy = same_origin_redirect_policy;
    auto client = http::HttpClient::create(std::move(settings));
    if (!client) {
        std::fprintf(stderr, "HTTP-клиент MCP (%s:%d)\n", __FILE__, __LINE__);
        std::fflush(stderr);
        std::abort();
    }
    return std::move(*client);
}

std::string http_status_text(long status)
{
    std::string text = http::status_text(status);
    // A code without a phrase comes back as its bare number, and that equality is how it is
    // recognised here.
    if (text == std::to_string(status))
        text += " <unknown status code>";
    return text;
}

std::string failure_text(const http::Failure& failure)
{
    // Only a time-out without a cause gets the general text, which is what `timed_out` builds; a
    // time-out that the client explained keeps the client's words.
    if (failure.timeout && failure.cause.empty())
        return "время ожидания истекло";
    return failure.cause;
}

asio::awaitable<Result<http::HttpAnswer>> send_until(const http::HttpClient& client, http::RedirectRequest request,
                                                   Deadline deadline)
{
    auto sending = client.send(std::move(request));
    // The deadline is a point in time, so what is left of it is computed at the moment of the
    // wait. Waits that share one deadline share one budget: with 60 s in all, a head that took 45
    // s leaves 15 s for the body.
    auto limited = within_limit(std::move(sending), deadline - std::chrono::steady_clock::now());
    auto outcome = co_await std::move(limited);
    // Must come before `outcome` is examined: a cancelled wait would otherwise be returned as a
    // time-out or as the client's failure.
    co_await rethrow_if_stopped();
    if (!outcome)
        co_return Error(ErrorCode::timed_out, failure_text(timed_out()));
    auto sent = std::move(*outcome);
    if (auto* failure = std::get_if<http::Failure>(&sent))
        co_return Error(failure->timeout ? ErrorCode::timed_out : ErrorCode::failed, failure_text(*failure));
    co_return std::get<http::HttpAnswer>(std::move(sent));
}

asio::awaitable<std::vector<http::BodyEvent>> next_batch_until(http::Exchange& body, std::optional<Deadline> deadline)
{
    if (!deadline) {
        auto batch = co_await body.next_batch();
        co_await rethrow_if_stopped();
        co_return batch;
    }
    // Chunks that already wait are taken without a timer: a fast stream is mostly read so.
    if (auto ready = body.try_batch(); !ready.empty()) {
        // The deadline counts even when data is waiting; without this test a stream that always
        // has a chunk ready would never time out. The chunks just taken are dropped then.
        if (std::chrono::steady_clock::now() >= *deadline)
            co_return std::vector<http::BodyEvent>{timed_out()};
        co_return ready;
    }
    auto limited = within_limit(body.next_batch(), *deadline - std::chrono::steady_clock::now());
    auto outcome = co_await std::move(limited);
    co_await rethrow_if_stopped();
    // The time-out is handed over as an event, so a caller meets it in the same loop as the
    // client's own failures.
    if (!outcome)
        co_return std::vector<http::BodyEvent>{timed_out()};
    co_return std::move(*outcome);
}

asio::awaitable<Result<BodyRead>> read_body_until(http::Exchange& body, Deadline deadline, std::size_t cap)
{
    BodyRead read;
    for (;;) {
        // Each round gets the same deadline, so the limit covers the whole body and does not start
        // again with each chunk.
        std::vector<http::BodyEvent> batch = co_await next_batch_until(body, deadline);
        for (http::BodyEvent& event : batch) {
            if (auto* chunk = std::get_if<std::string>(&event)) {
                // With a cap of 10, 8 bytes read and a chunk of 5, two bytes are appended and
                // `over` is set. A body of exactly 10 bytes is not over. The text never grows past
                // the cap, so the subtraction cannot wrap.
                if (read.text.size() + chunk->size() > cap) {
                    read.text.append(*chunk, 0, cap - read.text.size());
                    read.over = true;
                    co_return read;
                }
                read.text += *chunk;
                continue;
            }
            if (std::holds_alternative<http::BodyEnd>(event))
                co_return read;
            if (auto* failure = std::get_if<http::Failure>(&event))
                co_return Error(failure->timeout ? ErrorCode::timed_out : ErrorCode::failed, failure_text(*failure));
            // A second head cannot come; read on.
        }
    }
}

bool may_carry_id(std::string_view data)
{
    return data.find("\"id\"") != std::string_view::npos || data.find("\\u") != std::string_view::npos;
}

std::optional<std::string> visible_header(const http::ResponseHead& head, std::string_view name)
{
    const std::string* value = head.find(name);
    // A missing header and one with other characters look the same to the caller.
    if (!value || !visible_or_tab(*value))
        return std::nullopt;
    return *value;
}

}  // namespace kavra::mcp
