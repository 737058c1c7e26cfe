/*
 * Runs streamed chat requests in the background and lets them be cancelled by id. `llm_chat`
 * checks its arguments, registers an abort handle in `LlmRuns`, spawns `streaming_task` on a
 * strand and answers at once. The task resolves the provider, builds the conversation on the
 * blocking pool, then streams the model call into the channel, looking at the abort flag after
 * each of these waits. `CleanUp` runs when the task ends, removes the registration and sends the
 * closing event for a cancelled or failed run.
 */
#include "llm/chat_command.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/app.hpp"
#include "host/call.hpp"
#include "host/channel.hpp"
#include "host/dispatcher.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"
#include "core/within_limit.hpp"
#include "llm/chat_message.hpp"
#include "llm/chat_messages.hpp"
#include "llm/chat_options.hpp"
#include "llm/error_texts.hpp"
#include "llm/event_sinks.hpp"
#include "llm/llm_runs.hpp"
#include "llm/model_call.hpp"
#include "llm/model_list.hpp"
#include "llm/model_sources.hpp"
#include "llm/provider_http.hpp"
#include "llm/provider_target.hpp"
#include "llm/request_body.hpp"

namespace kavra::llm {

namespace {

namespace asio = boost::asio;

// What one llm_chat request carries into its streaming task.
struct ChatRequest {
    std::string provider_id;
    std::string model;
    // The message-building job reads these by reference, so they must not change or go away while
    // it runs.
    std::vector<ChatMessage> messages;
    ChatOptions options;
    host::Channel channel;
    // Shared by the registry, the task and the event sink, so one cancel reaches them all.
    std::shared_ptr<RunAbort> abort;
};

// How the streaming task ended, for its clean-up.
struct TaskEnd {
    bool aborted = false;
    // Carried to the clean-up, which sends it as the failure event; the task itself does not send
    // it.
    std::optional<std::string> error;  // the provider or the messages failed
};

bool send_event(const host::Channel& channel, const StreamEvent& event)
{
    return channel.send(serialize_stream_event(event));
}

// Signs the user out of the service account; the session writes the credentials file, so
// this runs on the blocking pool.
std::function<Result<void>()> sign_out_work(host::App& app)
{
    auto runs = app.try_state<LlmRuns>();
    // An override set in `LlmRuns` wins; the registered `ModelSources` is asked only when there is
    // none.
    LlmRuns::SignOut sign_out = runs ? runs->sign_out_override() : nullptr;
    if (!sign_out)
        sign_out = app.state<ModelSources>().sign_out;
    // The chosen function moves into the closure, so the job does not look up application state on
    // the pool.
    return [sign_out = std::move(sign_out)]() -> Result<void> {
        sign_out();
        return {};
    };
}

// The memory section of the system text, asked with the `memory` setting as the notes
// switch. Called on the blocking pool: the memory store and the settings are files.
std::function<std::optional<std::string>()> memory_source(host::App& app)
{
    auto runs = app.try_state<LlmRuns>();
    LlmRuns::MemoryContext context = runs ? runs->memory_context_override() : nullptr;
    if (!context)
        context = app.state<ModelSources>().memory_context;
    auto settings = app.try_state<Settings>();
    return [settings, context = std::move(context)] {
        // The setting is read when the job runs, not when the closure is made. Without registered
        // settings the default of `AppSettings` applies.
        const bool include_notes = settings ? settings->get().memory : AppSettings{}.memory;
        return context(include_notes);
    };
}

std::function<Result<Conversation>()> build_work(const std::vector<ChatMessage>& messages,
                                                 const std::optional<std::string>& system,
                                                 ChatMessageSources sources)
{
    // Messages and system text are captured by reference, not copied. The caller must keep both
    // alive until the job has finished; `streaming_task` does so through its shared request.
    return [&messages, &system, sources = std::move(sources)]() {
        return build_chat_messages(messages, system, sources);
    };
}

asio::awaitable<TaskEnd> streaming_task(host::App& app, std::shared_ptr<ChatRequest> request)
{
    // By default an Asio coroutine throws at its next await once it has been cancelled. Turning
    // this off lets the task reach its own abort checks and return a proper `TaskEnd`.
    co_await asio::this_coro::throw_if_cancelled(false);
    RunAbort& abort = *request->abort;
    const bool service_account = request->provider_id == service_provider_id;

    auto resolving = resolve_provider(app, request->provider_id);
    auto target = co_await std::move(resolving);
    // The abort is looked at before the lookup's failure, so a request that was cancelled and also
    // failed to resolve ends as cancelled. The same order is kept after the message building.
    if (abort.aborted())
        co_return TaskEnd{.aborted = true};
    if (!target)
        co_return TaskEnd{.error = target.error().message};

    ChatMessageSources sources{
        .read_attachment = app.state<ModelSources>().read_attachment,
        .memory_context = memory_source(app),
    };
    auto build = build_work(request->messages, request->options.system, std::move(sources));
    auto building = run_blocking_result(app.runtime(), build);
    auto conversation = co_await std::move(building);
    if (abort.aborted())
        co_return TaskEnd{.aborted = true};
    if (!conversation)
        co_return TaskEnd{.error = conversation.error().message};

    // The options are copied because the tool is added for this one body; the shared request stays
    // as it was received. Web search needs both the service account and the option.
    ChatOptions options = request->options;
    if (service_account && options.web_search)
        options.server_tools.push_back(web_search_tool());
    Json body = build_request_body(std::move(*conversation), target->format, request->model, options);

    const host::Channel channel = request->channel;
    // The callback holds its own channel copy and abort handle, so it does not depend on the
    // request object.
    auto abort_handle = request->abort;
    ChatEventSink sink(target->api_key, service_account, [channel, abort_handle](const OrderedJson& record) {
        // An aborted request sends nothing more, even before the cancellation reaches the call.
        return !abort_handle->aborted() && channel.send(record);
    });
    ModelCall model{
        .client = &app.state<ProviderHttp>().client_for(target->base_url),
        .target = *target,
        .api_key = target->api_key,
        .body = std::move(body),
        .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(app.timing().model_wait),
        .sink = [&sink](StreamEvent event) { return sink(std::move(event)); },
    };
    // Only the model call is raced against the abort: the provider lookup and the message
    // building run on the blocking pool, whose wait is not cancelled; an abort during them is
    // seen when they return.
    auto calling = model_call(std::move(model), app.timing());
    auto stopped = abort.wait();
    auto race = first_of(std::move(calling), std::move(stopped));
    (void)co_await std::move(race);
    // Which side won the race is not read; the flag alone decides. An abort that arrives just as
    // the call finishes therefore still ends the task as cancelled.
    if (abort.aborted())
        co_return TaskEnd{.aborted = true};
    // Reached only by a run that was not aborted, so a cancelled request does not sign the user
    // out here.
    if (sink.sign_out()) {
        // The session's own failures are reported by the session; a pool that is shutting
        // down leaves the login for the next start, which is all that can be done then.
        auto sign_out = sign_out_work(app);
        auto signing_out = run_blocking_result(app.runtime(), sign_out);
        (void)co_await std::move(signing_out);
    }
    // A call can end without a closing event of its own; this one keeps the receiver from waiting
    // forever.
    if (!sink.terminal_sent())
        send_event(channel, event::Done{});
    // An empty end tells the clean-up that the stream is already closed.
    co_return TaskEnd{};
}

// The clean-up: runs once the streaming task ended, however it ended.
struct CleanUp {
    std::shared_ptr<LlmRuns> runs;
    std::string request_id;
    std::uint64_t generation = 0;
    // Keeps the channel and the abort handle alive until the closing event has been sent.
    std::shared_ptr<ChatRequest> request;

    // The signature is the one `co_spawn` needs for a task that returns `TaskEnd`. When the task
    // throws, `failure` is set and `end` holds only its defaults.
    void operator()(std::exception_ptr failure, TaskEnd end) const
    {
        // Comes before the closing event, so the run is already finished in the registry when the
        // receiver learns of the end.
        runs->finish(request_id, generation);
        const host::Channel& channel = request->channel;
        // The flag is read as well as `end`, because an exception leaves `end.aborted` false. An
        // aborted run that threw is thus reported as cancelled, not as a failure.
        if (end.aborted || request->abort->aborted()) {
            send_event(channel, event::Done{.stop_reason = "cancelled"});
            return;
        }
        if (failure) {
            send_event(channel, event::Failure{ended_abnormally_text(failure)});
            return;
        }
        if (end.error)
            send_event(channel, event::Failure{*end.error});
    }
};

Result<std::vector<ChatMessage>> read_messages(host::Call& call)
{
    auto value = call.arg<Json>("messages");
    if (!value)
        return std::move(value).error();
    if (!value->is_array())
        return call.invalid("messages", "invalid type: expected a sequence");
    std::vector<ChatMessage> messages;
    messages.reserve(value->size());
    // The first unreadable message rejects the whole list. An empty array is accepted and gives no
    // messages.
    for (const auto& item : *value) {
        auto message = chat_message_from_json(item);
        if (!message)
            return call.invalid("messages", message.error().message);
        messages.push_back(std::move(*message));
    }
    return messages;
}

}  // namespace

asio::awaitable<Result<Json>> llm_chat(host::Call& call)
{
    auto request_id = call.arg<std::string>("requestId");
    if (!request_id)
        co_return std::move(request_id).error();
    auto provider_id = call.arg<std::string>("providerId");
    if (!provider_id)
        co_return std::move(provider_id).error();
    auto model = call.arg<std::string>("model");
    if (!model)
        co_return std::move(model).error();
    auto messages = read_messages(call);
    if (!messages)
        co_return std::move(messages).error();
    auto options_value = call.optional_arg<Json>("options");
    // Two levels are tested: the outer one fails for an unreadable argument, while an empty inner
    // one means no options were given and the defaults stay.
    if (!options_value)
        co_return std::move(options_value).error();
    ChatOptions options;
    if (*options_value) {
        auto read = chat_options_from_json(**options_value);
        if (!read)
            co_return call.invalid("options", read.error().message);
        options = std::move(*read);
    }
    auto channel = call.channel("onEvent");
    if (!channel)
        co_return std::move(channel).error();
    std::string trimmed_model(text::trim(*model));
    // The test follows the trim, so a model of spaces only is refused too, and the trimmed name is
    // the one sent.
    if (trimmed_model.empty())
        co_return Error(ErrorCode::invalid_argument, "не выбрана модель");

    host::App& app = call.app();
    auto runs = app.try_state<LlmRuns>();
    if (!runs)
        host::fatal("LlmRuns not registered");
    // The task and its abort handle are built on the same strand, so handlers run through it do
    // not overlap, even when the runtime has several threads.
    auto strand = asio::make_strand(app.runtime().executor());
    // The task outlives this command, so what it needs is moved out of the arguments into shared
    // storage.
    auto request = std::make_shared<ChatRequest>(ChatRequest{
        .provider_id = std::move(*provider_id),
        .model = std::move(trimmed_model),
        .messages = std::move(*messages),
        .options = std::move(options),
        .channel = std::move(*channel),
        .abort = std::make_shared<RunAbort>(strand),
    });
    // The same number goes to the registry and to the clean-up, which hands it back in `finish`
    // together with the id.
    const std::uint64_t generation = runs->next_generation();
    // Registered before the task starts, so its clean-up always finds its own entry.
    runs->start(*request_id, generation, request->abort);
    // The id is moved away only here, after the registry has used it.
    CleanUp clean_up{.runs = runs, .request_id = std::move(*request_id), .generation = generation, .request = request};
    asio::co_spawn(strand, streaming_task(app, request), std::move(clean_up));
    co_return Json(nullptr);
}

Result<Json> llm_cancel(host::Call& call)
{
    auto request_id = call.arg<std::string>("requestId");
    if (!request_id)
        return std::move(request_id).error();
    // A missing registry is no error here, unlike in `llm_chat`: there can be nothing to cancel.
    if (auto runs = call.app().try_state<LlmRuns>())
        runs->cancel(*request_id);
    return Json(nullptr);
}

void register_model_commands(host::Dispatcher& dispatcher)
{
    dispatcher.add_async("llm_chat", llm_chat);
    dispatcher.add_sync("llm_cancel", llm_cancel);
    dispatcher.add_reply("provider_models", provider_models);
}

}  // namespace kavra::llm
