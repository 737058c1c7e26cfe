/*
 * Asks a model one question and waits for the complete reply. The provider is resolved first,
 * since its format, address and key shape all that follows; then a two-part conversation becomes a
 * request body, and the call streams its events into a collector. Text and error are read from the
 * collector once the call has ended.
 */
#include "llm/ask_once.hpp"

#include <chrono>
#include <utility>

#include "host/app.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"
#include "llm/chat_options.hpp"
#include "llm/event_sinks.hpp"
#include "llm/llm_message.hpp"
#include "llm/model_call.hpp"
#include "llm/provider_http.hpp"
#include "llm/provider_target.hpp"
#include "llm/request_body.hpp"

namespace kavra::llm {

boost::asio::awaitable<Result<OnceAnswer>> ask_once(host::App& app, std::string provider_id, const std::string& model,
                                                    std::string system, std::string question,
                                                    std::uint32_t max_tokens)
{
    auto resolving = resolve_provider(app, std::move(provider_id));
    auto target = co_await std::move(resolving);
    if (!target)
        co_return std::move(target).error();

    Conversation conversation;
    conversation.system = std::move(system);
    conversation.messages.push_back(LlmMessage{Role::user, {Text{std::move(question)}}});
    ChatOptions options;
    options.max_tokens = max_tokens;
    Json body = build_request_body(std::move(conversation), target->format, text::trim(model), options);

    // The sink below holds a reference to this collector, so it must stay in this coroutine's
    // frame until the awaited call ends.
    ReplyTextCollector collector(target->api_key);
    ModelCall call{
        .client = &app.state<ProviderHttp>().client_for(target->base_url),
        .target = *target,
        .api_key = target->api_key,
        .body = std::move(body),
        .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(app.timing().model_wait),
        .sink = [&collector](StreamEvent event) { return collector(std::move(event)); },
    };
    co_await model_call(std::move(call), app.timing());
    // A failed call still counts as a result here: the error travels beside the partial text.
    co_return OnceAnswer{collector.text(), collector.error()};
}

}  // namespace kavra::llm
