#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kavra::host {
class Call;
class Dispatcher;
}  // namespace kavra::host

// The plain streamed chat request of the back end and its cancel.
namespace kavra::llm {

// llm_chat {requestId, providerId, model, messages, options, onEvent}: answers null once the
// request is registered in `LlmRuns` and its streaming task started; the answer's events then
// arrive on `onEvent`, closed by exactly one done or error event (done "cancelled" when the
// request is cancelled or replaced by a newer one of the same id). Rejects unreadable
// arguments with the dispatcher's text and a blank model with "не выбрана модель".
boost::asio::awaitable<Result<Json>> llm_chat(host::Call& call);

// llm_cancel {requestId}: aborts the request of that id, if one runs; always null.
Result<Json> llm_cancel(host::Call& call);

// Registers llm_chat, llm_cancel and provider_models.
void register_model_commands(host::Dispatcher& dispatcher);

}  // namespace kavra::llm
