/*
 * Turns a run's conversation into a summary block. `compact_history` copies the blocks and the
 * context count out of the run's state, builds one conversation from them and the history, and
 * sends it to the model in at most two attempts that differ only in their token limit. The state
 * gets its summary block only after a summary with text has arrived; then the event goes out and
 * the message is saved, in that order. The request, its state and its host are used by reference
 * throughout, so they must stay alive until the coroutine ends.
 */
#include "agent/runtime/compaction.hpp"

#include <utility>
#include <vector>

#include "agent/runtime/request_copy.hpp"
#include "agent/runtime/run.hpp"
#include "agent/runtime/run_loop.hpp"
#include "agent/runtime/run_params.hpp"
#include "agent/runtime/system_prompts.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "llm/chat_message.hpp"
#include "llm/chat_messages.hpp"
#include "llm/chat_options.hpp"
#include "llm/event_sinks.hpp"
#include "llm/request_body.hpp"

namespace kavra::agent {

namespace asio = boost::asio;

const std::string_view COMPACTION_PROMPT =
    "Контекст разговора почти закончился. Сожми всё, что было выше, в резюме, по которому можно продолжить "
    "работу без потерь: 1) чего хочет пользователь (цель, требования, его слова дословно, где важно); 2) текущее "
    "состояние и что осталось сделать дальше; 3) что уже сделано — файлы (пути), команды и их результаты, "
    "принятые решения; 4) важные факты о проекте и окружении. Пиши по-русски, структурировано и конкретно, без "
    "лишних подробностей. Инструменты не вызывай.";

namespace {

// What one attempt left behind: its own summary, stop reason and error, nothing of the one
// before it.
struct Attempt {
    std::string summary;
    std::optional<std::string> stop_reason;
    std::optional<std::string> error;
    bool signed_out = false;
};

// Explains an empty summary by the last attempt alone. An error outranks the stop reason;
// "max_tokens" without text means the limit was used up before any summary was written.
std::string failure_text(const Attempt& last)
{
    std::string reason;
    if (last.error)
        reason = *last.error;
    else if (last.stop_reason && *last.stop_reason == "max_tokens")
        reason = "модель израсходовала весь лимит ответа на рассуждения";
    else
        reason = "модель вернула пустой ответ";
    return "Контекст модели закончился, а сжать его в резюме не удалось: " + reason +
           ". Начните новый чат и опишите, что осталось.";
}

// The conversation to summarise, fitted as the loop fits its own requests, and the prompt.
std::vector<llm::ChatMessage> compaction_working(const CompactionRequest& request, std::vector<Json> blocks)
{
    const RunParams& params = request.params;
    // Works on a copy, since the steps below remove, shrink and replace messages while the run's
    // own history must stay as it is.
    std::vector<llm::ChatMessage> working = params.history;
    // A manual compaction's last user message is the request to compact, not conversation.
    if (params.compact && !working.empty() && working.back().role == "user")
        working.pop_back();
    // The run's blocks so far follow the history as one assistant message. This has to come after
    // the removal above, which looks at the last message and would otherwise find this one.
    if (!blocks.empty())
        working.push_back(llm::ChatMessage{"assistant", "", {}, std::move(blocks)});
    // An earlier summary stands in for what came before it, as in the run's own requests, so
    // only what is sent is measured against the budget.
    working = llm::compacted_history(std::move(working));
    shrink_old_results(working, compaction_budget_bytes(params.context_window));
    // Images a model cannot see would get the whole request refused.
    if (!params.vision)
        drop_images_without_vision(working, params.service);
    // Added after the shrinking, so the prompt is neither counted against the budget nor altered
    // by it.
    working.push_back(llm::ChatMessage{"user", compaction_message(request.instructions), {}, {}});
    return working;
}

std::string compaction_system(const RunParams& params)
{
    // The live mode wins over the initial one, because it can have changed since the run began.
    const PermissionMode mode = params.mode ? params.mode->current() : params.initial_mode;
    std::string system = environment_prompt(params, mode);
    if (params.system_extra) {
        system += "\n\n";
        system += *params.system_extra;
    }
    return system;
}

// Both references are used across the model call, so the caller must keep the request and the
// conversation alive until this is awaited to its end.
asio::awaitable<Attempt> attempt(const CompactionRequest& request, const llm::Conversation& conversation,
                                 std::uint32_t max_tokens, std::chrono::seconds model_response_limit)
{
    const RunParams& params = request.params;
    llm::ChatOptions options;
    options.max_tokens = max_tokens;
    options.reasoning = false;
    // The tools are still described to the model, while `tool_choice_none` asks it not to call
    // them, as the prompt does in words.
    options.tools = to_llm_tools(request.tools);
    options.tool_choice_none = true;
    ModelRequest call{params.provider, params.local_client, model_response_limit,
                      llm::build_request_body(conversation, params.provider.format, params.model, options)};

    llm::CompactionCollector collector(params.provider.api_key, request.state);
    StreamSink sink = [&collector](const llm::StreamEvent& event) { return collector(event); };
    {
        auto calling = params.services->model->stream(std::move(call), sink);
        co_await std::move(calling);
    }
    // Trimming makes an answer of nothing but white space an empty summary, which the caller then
    // treats as no answer.
    co_return Attempt{std::string(text::trim(collector.summary())), collector.stop_reason(), collector.error(),
                      collector.sign_out()};
}

}  // namespace

std::string compaction_message(std::string_view instructions)
{
    std::string message(COMPACTION_PROMPT);
    const std::string_view trimmed = text::trim(instructions);
    if (!trimmed.empty()) {
        message += "\n\nОсобенно сохрани: ";
        message += trimmed;
    }
    return message;
}

std::uint64_t compaction_budget_bytes(std::uint64_t context_window)
{
    // The halving is an integer division of the loop's byte budget: 300001 would give 150000.
    return context_budget_bytes(context_window) / 2;
}

asio::awaitable<std::optional<std::string>> compact_history(const CompactionRequest& request,
                                                            std::chrono::seconds model_response_limit,
                                                            Runtime* runtime)
{
    const RunParams& params = request.params;
    RunState& state = request.state;

    // Read before the attempts, because success sets `context` to 0 and the block has to record
    // the count from before.
    const std::uint64_t tokens_before = state.with([](RunSnapshot& s) { return s.context; });
    std::vector<Json> blocks = state.with([](RunSnapshot& s) { return s.blocks; });

    std::optional<Result<llm::Conversation>> converted;
    {
        const std::string system = compaction_system(params);
        // Captures locals by reference and may run on another thread, so the coroutine must wait
        // for it before leaving this scope. It moves `blocks` away and can therefore run only
        // once.
        auto convert = [&] {
            // The memory section belongs to the chat's own requests, not to a summary of them.
            const llm::ChatMessageSources sources{attachment_reader(params), {}};
            const std::vector<llm::ChatMessage> working = compaction_working(request, std::move(blocks));
            converted.emplace(llm::build_chat_messages(working, system, sources));
        };
        if (runtime) {
            auto converting = run_blocking(*runtime, convert);
            co_await std::move(converting);
        } else {
            convert();
        }
    }
    if (!converted || !*converted)
        co_return converted ? converted->error().message : std::string("нет сообщений для отправки");
    const llm::Conversation& conversation = **converted;

    Attempt last;
    // An answer cut at 16384 tokens, or an empty one, leads to a second request with 32768. `last`
    // is replaced as a whole, so text from the first attempt is not kept. After the second attempt
    // the loop ends anyway, and a summary that was cut again is still used if it has text.
    for (const std::uint32_t max_tokens : {compaction_first_max_tokens, compaction_second_max_tokens}) {
        auto asking = attempt(request, conversation, max_tokens, model_response_limit);
        last = co_await std::move(asking);
        if (last.signed_out)
            request.host.sign_out();
        if (last.signed_out || last.error)
            break;
        const bool cut = last.stop_reason && *last.stop_reason == "max_tokens";
        if (!last.summary.empty() && !cut)
            break;
    }
    // Up to here nothing has been added to the blocks and `context` has not been reset, so this
    // return needs no undoing.
    if (last.summary.empty())
        co_return failure_text(last);

    Json block{{"type", "compaction"}, {"summary", std::move(last.summary)}, {"tokensBefore", tokens_before}};
    // The block and the zeroed count are set under one lock, so no reader sees one without the
    // other. The block is copied here because the event below takes the original.
    state.with([&](RunSnapshot& s) {
        s.blocks.push_back(block);
        s.context = 0;
    });
    request.host.emit(ev::Block{params.chat_id, params.msg_id, std::move(block)});
    // Taken after the change, so the saved message contains the new block; the copy also means the
    // run's lock is not held while saving.
    RunSnapshot copy = state.snapshot();
    auto saving = request.host.save_message(std::string(status_streaming), std::move(copy), std::nullopt);
    co_await std::move(saving);
    co_return std::nullopt;
}

}  // namespace kavra::agent
