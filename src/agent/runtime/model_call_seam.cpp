/*
 * Connects a run's model request to the provider call, choosing the HTTP client and handing each
 * stream event to the run's sink.
 */
#include "agent/runtime/model_call_seam.hpp"

#include "host/app.hpp"
#include "llm/model_call.hpp"
#include "llm/provider_http.hpp"

namespace kavra::agent {

namespace {

// The streamed call of the providers' subsystem with the program's clients and timing.
class ProductionModelCall final : public ModelCall {
public:
    explicit ProductionModelCall(host::App& app) : app_(app) {}

    boost::asio::awaitable<void> stream(ModelRequest request, StreamSink sink) override
    {
        // A missing client is reported as an event through the sink, after which the coroutine
        // ends normally, so callers have one path for errors.
        auto http = app_.try_state<llm::ProviderHttp>();
        if (!http) {
            sink(llm::event::Failure{"нет HTTP-клиента для вызова модели"});
            co_return;
        }
        // Copied before the target is moved: the initializers below run in order, and the key
        // would otherwise be read from a moved-from target.
        auto api_key = request.target.api_key;
        llm::ModelCall call{
            .client = request.local_client ? &http->direct() : &http->standard(),
            .target = std::move(request.target),
            .api_key = std::move(api_key),
            .body = std::move(request.body),
            .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(request.response_limit),
            .sink = [sink = std::move(sink)](llm::StreamEvent event) { return sink(event); },
        };
        auto op = llm::model_call(std::move(call), app_.timing());
        co_await std::move(op);
    }

private:
    // Held by reference, so the app must outlive this object and its running streams.
    host::App& app_;
};

}  // namespace

std::shared_ptr<ModelCall> make_model_call(host::App& app)
{
    return std::make_shared<ProductionModelCall>(app);
}

}  // namespace kavra::agent
