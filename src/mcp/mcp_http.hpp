#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/http/client.hpp"
#include "core/http/multi_driver.hpp"
#include "core/result.hpp"
#include "core/url.hpp"

// What the two HTTP kinds of MCP server share: their client, its redirect rule, status texts
// and the waits on an answer that a deadline bounds (the client itself has no time limit).
namespace kavra::mcp {

using Deadline = std::chrono::steady_clock::time_point;

// A JSON answer read whole, and one event of an answer's stream, stop at this size; an error
// answer's body is read only this far for its excerpt.
inline constexpr std::size_t mcp_body_cap_bytes = std::size_t(64) << 20;
inline constexpr std::size_t mcp_error_body_bytes = std::size_t(1) << 20;

// Adds a header to a request without removing a configured one of the same name: the values
// are joined with ", ", which HTTP reads as the two headers.
void add_header(http::HeaderMap& headers, const std::string& name, const std::string& value);

// The configured headers of a server, in name order.
http::HeaderMap configured_headers(const std::map<std::string, std::string>& headers);

// A redirect is followed while fewer than five URLs were requested in the chain and the
// target has the first URL's origin (scheme, host, port with the scheme's default).
bool same_origin_redirect_policy(const Url& target, const std::vector<Url>& requested);

// One connection's client: user agent "Kavra-Desktop/{version}", the redirect rule above.
// Building it cannot fail on any input: a failure is a broken invariant and ends the process.
std::shared_ptr<http::HttpClient> make_mcp_http_client(const std::string& version);

// "404 Not Found"; a code with no registered phrase reads "599 <unknown status code>".
std::string http_status_text(long status);

// Why a wait on an answer ended without it: the client's text, or the time-out's.
std::string failure_text(const http::Failure& failure);

// Sends the request on the awaiting coroutine's executor and waits for the answer's head
// until `deadline`. A stopped run (a cancelled wait) is rethrown as `operation_aborted`.
boost::asio::awaitable<Result<http::HttpAnswer>> send_until(const http::HttpClient& client,
                                                           http::RedirectRequest request, Deadline deadline);

// The next batch of the body's events (`Exchange::next_batch`), waiting until `deadline` when
// there is one; a time-out gives one failure with `timeout` set. A stopped run is rethrown as
// `operation_aborted`.
boost::asio::awaitable<std::vector<http::BodyEvent>> next_batch_until(http::Exchange& body,
                                                                      std::optional<Deadline> deadline);

// The rest of a body as text, at most `cap` bytes: "over" when it is longer (the rest is not
// read), or the failure's text.
struct BodyRead {
    std::string text;
    bool over = false;
};
boost::asio::awaitable<Result<BodyRead>> read_body_until(http::Exchange& body, Deadline deadline, std::size_t cap);

// False only when the event's data cannot be a JSON object with an "id" member: the name is
// neither written plainly nor with escapes. Spares a JSON parse of every progress notification.
bool may_carry_id(std::string_view data);

// The first header of that name when its value is visible ASCII or tabs; none otherwise.
std::optional<std::string> visible_header(const http::ResponseHead& head, std::string_view name);

}  // namespace kavra::mcp
