#pragma once

#include <string_view>

#include "core/json.hpp"
#include "llm/api_format.hpp"
#include "llm/chat_options.hpp"
#include "llm/llm_message.hpp"

namespace kavra::llm {

// The JSON body of one streamed model call in either wire format. Objects keep their keys in
// byte order, so the written body is the same for the same inputs. Never fails.
Json build_request_body(const Conversation& conversation, ApiFormat format, std::string_view model,
                        const ChatOptions& options);
// The same for a conversation that the caller gives up: its image data moves into the body
// instead of being copied (the conversation's images are left empty).
Json build_request_body(Conversation&& conversation, ApiFormat format, std::string_view model,
                        const ChatOptions& options);

// A temperature as it is sent: widened to double, rounded to three decimals with halves away
// from zero (so 0.7f is sent as 0.7); null when not finite. Anthropic limits it to 0..1 first.
Json temperature_value(float temperature, ApiFormat format);

}  // namespace kavra::llm
