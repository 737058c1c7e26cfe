#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace kavra::host {
class App;
}

namespace kavra::llm {

// A short answer to one question, read whole: its text (reasoning left out) and, when the
// call broke off, why.
struct OnceAnswer {
    std::string text;
    std::optional<std::string> error;
};

// One model call outside any chat: the provider `provider_id` resolved, then `system` and one
// user message `question` sent to `model` (trimmed) with at most `max_tokens`, under the
// program's model wait. Fails only when the provider does not resolve; a failed call gives
// what came before the failure and its text.
boost::asio::awaitable<Result<OnceAnswer>> ask_once(host::App& app, std::string provider_id, const std::string& model,
                                                    std::string system, std::string question,
                                                    std::uint32_t max_tokens);

}  // namespace kavra::llm
