#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "llm/api_format.hpp"
#include "llm/provider_target.hpp"
#include "llm/stream_event.hpp"

namespace kavra {
struct Timing;
}

namespace kavra::http {
class HttpClient;
}

namespace kavra::llm {

// Takes one event of the answer and answers whether the call shall go on. Called on the
// call's task, one event at a time, in order.
using ModelSink = std::function<bool(StreamEvent)>;

// One model call: where it goes, what it sends and where the events go.
struct ModelCall {
    const http::HttpClient* client = nullptr;  // the direct client for local hosts, else the standard one
    // Its extra headers go with every attempt. Optional only because a target has no empty
    // form; a call without one ends with an error event.
    std::optional<ProviderTarget> target;
    std::optional<std::string> api_key;   // masked in every error text
    Json body;                            // the request body; rewrites are kept for later attempts
    std::chrono::milliseconds timeout{300000};  // each wait: the head, each chunk, a whole body
    ModelSink sink;
};

// Sends the body to the provider and turns whatever comes back into events for the sink:
// the answer's events ending in exactly one done or error event, unless the sink answered
// false first (the call then ends at once and drops the connection). Never fails otherwise.
//
// Connection failures and 502/503 pages that look like HTML are retried after the waits of
// `timing.model_retry_waits` (at most 4 attempts for both causes together); a 400 or 422 that
// names an unsupported parameter is sent again at once with the body rewritten by
// `relax_request` (at most 3 rewrites). A JSON reply ("application/json" content type) is read
// whole (at most 64 MiB), anything else as a stream of server-sent events.
//
// Cancellation: cancelling the awaiting task stops the call at its current wait (the request,
// a retry pause or a read); nothing more reaches the sink. The client and `timing` must
// outlive the call.
boost::asio::awaitable<void> model_call(ModelCall call, const Timing& timing);

// Rewrites a refused request's body for a parameter the provider named in its error text:
// removes "tools" and "tool_choice", drops "stream_options", moves "max_tokens" to
// "max_completion_tokens", drops "temperature" (OpenAI), or lowers "max_tokens" to the limit
// the provider named after "max_tokens" and ">" and drops a "thinking" budget that no longer
// fits (Anthropic). Answers whether the body changed.
bool relax_request(ApiFormat format, Json& body, std::string_view error_text);

// Caps of bodies that are read whole.
inline constexpr std::size_t error_body_cap_bytes = 1u << 20;
inline constexpr std::size_t json_reply_cap_bytes = 64u << 20;

}  // namespace kavra::llm
