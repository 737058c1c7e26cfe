#include "workspace/git/commit_message.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "host/app.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"
#include "llm/chat_options.hpp"
#include "llm/event_sinks.hpp"
#include "llm/llm_message.hpp"
#include "llm/model_call.hpp"
#include "llm/provider_http.hpp"
#include "llm/provider_target.hpp"
#include "llm/request_body.hpp"
#include "workspace/git/git_job.hpp"

namespace kavra::workspace {

namespace {

// The model reads at most this much of the diff.
constexpr std::size_t commit_diff_limit_chars = 60000;

}  // namespace

const std::string_view commit_message_system_text =
    "Ты пишешь сообщения git-коммитов. По диффу напиши одно сообщение: первая строка — суть изменения (до 72 "
    "символов, повелительное наклонение или «что сделано»), при необходимости пустая строка и 1–4 коротких пункта "
    "«что и зачем». Язык — тот, на котором написаны прошлые коммиты и комментарии в диффе; если не ясно — русский. "
    "Только текст сообщения, без кавычек и пояснений.";

Result<std::string> commit_diff_blocking(const std::string& repo, const GitRunLimits& limits)
{
    auto diff = run_git(repo,
                        read_only_git_args({"diff", "--cached", "--no-color", "--no-ext-diff", "--no-textconv",
                                            "--stat", "--patch"}),
                        limits);
    if (!diff)
        return std::move(diff).error();
    if (text::trim(*diff).empty()) {
        diff = run_git(
            repo,
            read_only_git_args({"diff", "--no-color", "--no-ext-diff", "--no-textconv", "--stat", "--patch"}),
            limits);
        if (!diff)
            return std::move(diff).error();
    }
    if (text::trim(*diff).empty())
        return Error("нет изменений для коммита");
    return std::string(text::take_chars(*diff, commit_diff_limit_chars));
}

std::string clean_commit_message(std::string_view reply)
{
    std::string_view text = text::trim(reply);
    while (!text.empty() && text.front() == '`')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '`')
        text.remove_suffix(1);
    return std::string(text::trim(text));
}

boost::asio::awaitable<Result<std::string>> generate_commit_message(host::App& app, std::string repo,
                                                                    std::string provider_id, std::string model)
{
    GitRunLimits limits;
    limits.remote_limit = std::chrono::duration_cast<std::chrono::milliseconds>(app.timing().remote_panel_read_limit);
    limits.local_limit = app.timing().git_read_limit;
    limits.stop = std::make_shared<GitStop>();
    std::function<Result<std::string>()> take_diff = [&repo, &limits] { return commit_diff_blocking(repo, limits); };
    auto diff = co_await await_git_job(app.runtime(), take_diff, limits.stop);
    if (!diff)
        co_return std::move(diff).error();

    auto resolving = llm::resolve_provider(app, std::move(provider_id));
    auto target = co_await std::move(resolving);
    if (!target)
        co_return std::move(target).error();

    llm::Conversation conversation;
    conversation.system = std::string(commit_message_system_text);
    conversation.messages.push_back(
        llm::LlmMessage{llm::Role::user, {llm::Text{"Дифф:\n```diff\n" + *diff + "\n```"}}});
    llm::ChatOptions options;
    options.max_tokens = 400;
    Json body = llm::build_request_body(std::move(conversation), target->format, text::trim(model), options);

    llm::ReplyTextCollector collector(target->api_key);
    llm::ModelCall call{
        .client = &app.state<llm::ProviderHttp>().client_for(target->base_url),
        .target = *target,
        .api_key = target->api_key,
        .body = std::move(body),
        .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(app.timing().model_wait),
        .sink = [&collector](llm::StreamEvent event) { return collector(std::move(event)); },
    };
    co_await llm::model_call(std::move(call), app.timing());

    std::string message = clean_commit_message(collector.text());
    if (!message.empty())
        co_return message;
    if (collector.error())
        co_return Error(*collector.error());
    co_return Error("модель не ответила");
}

}  // namespace kavra::workspace
