#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>

#include "agent/runtime/tool_outcome.hpp"
#include "core/json.hpp"

namespace kavra::agent::web {

class AddressPolicy;
class Resolver;

// The body is read until more than this many bytes arrived; the rest is never read.
inline constexpr std::size_t web_fetch_body_limit_bytes = 2'097'152;
// The page text the model gets is cut to this many characters.
inline constexpr std::size_t web_fetch_text_limit_chars = 60'000;
inline constexpr int web_fetch_max_redirects = 5;

// What one WebFetch call works with. The program passes SystemResolver and
// InternalRangesPolicy; tests pass their own to reach loopback servers under other names.
struct WebFetchContext {
    Resolver& resolver;
    const AddressPolicy& policy;
    // One request, from connecting to the last byte of its body.
    std::chrono::milliseconds limit;
};

// The WebFetch tool: downloads one public http(s) page and gives its text. Every hop (the
// first request and each redirect, at most five) is looked up and checked against the policy
// before anything is sent; the connection goes to the checked address only, directly (never
// through a proxy), and redirects are followed here, never by libcurl. Never fails: every
// problem is an error outcome with a Russian text. A cancelled wait (the run stopped) drops
// the request and its connection at once and gives an error outcome.
boost::asio::awaitable<ToolOutcome> web_fetch(const WebFetchContext& context, const Json& input);

// Registers the executor's WebFetch arm (the system resolver, the internal ranges, the limit
// of `Timing`). Idempotent.
void register_web_fetch_arm();

}  // namespace kavra::agent::web
