#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavra {
class Runtime;
}

// Compaction of a run's context: the model summarises the conversation so far, and the summary
// stands in for it from then on.
namespace kavra::agent {

struct CompactionRequest;

// The last user message of a compaction request, without the instructions part.
extern const std::string_view COMPACTION_PROMPT;

// The maximum answer tokens of the first and of the second attempt.
inline constexpr std::uint32_t compaction_first_max_tokens = 16384;
inline constexpr std::uint32_t compaction_second_max_tokens = 32768;

// The compaction prompt, followed by "\n\nОсобенно сохрани: {trimmed instructions}" when the
// instructions are not blank.
std::string compaction_message(std::string_view instructions);

// The old-result budget of a compaction request: half the loop's budget for the window.
std::uint64_t compaction_budget_bytes(std::uint64_t context_window);

// Asks the run's model for a summary of the run's history and its blocks so far (a manual
// compaction leaves out the user's closing request) and records it as a block
// {"summary","tokensBefore","type":"compaction"} in the run's blocks: on success `context` is 0,
// "block" is emitted and the message saved with the status "streaming". Gives none on success and
// the error text otherwise; a failure leaves the run's state as it was. An answer cut at the
// token limit, or an empty one, is asked once more with the larger limit; a refused
// service-account login signs the user out and ends the attempts. The run's lock is taken only
// for short copies and changes, never across the model call; usage of every attempt is added
// to the run's counts. The history's conversion reads attachment files: on `runtime`'s blocking
// pool when given. Cancellable at the model call and the conversion.
boost::asio::awaitable<std::optional<std::string>> compact_history(const CompactionRequest& request,
                                                                   std::chrono::seconds model_response_limit,
                                                                   Runtime* runtime);

}  // namespace kavra::agent
