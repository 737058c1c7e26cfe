#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "core/json.hpp"
#include "llm/provider_target.hpp"
#include "llm/stream_event.hpp"

namespace kavra::host {
class App;
}

namespace kavra::agent {

// One streamed model call of a run.
struct ModelRequest {
    llm::ProviderTarget target;
    bool local_client = false;  // the direct client for a local host
    std::chrono::seconds response_limit{300};
    Json body;
};

// Receives each event in order; returning false stops the call.
using StreamSink = std::function<bool(const llm::StreamEvent&)>;

// The model call seam. The production call streams from the provider with retries and
// fall-backs; a call that goes wrong reaches the sink as one error event, so `stream`
// itself never fails. Cancellable; thread-safe.
class ModelCall {
public:
    virtual ~ModelCall() = default;
    virtual boost::asio::awaitable<void> stream(ModelRequest request, StreamSink sink) = 0;
};

// The production call over the program's HTTP clients.
std::shared_ptr<ModelCall> make_model_call(host::App& app);

}  // namespace kavra::agent
