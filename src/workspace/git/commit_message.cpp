/*
 * Collects a repository's pending changes, hands them to a language model and tidies what comes
 * back. The data runs from the git diff, through a length cut, into a fenced prompt, then through
 * the clean-up to the caller. Git runs as a blocking job that the coroutine awaits, and the model
 * is asked only once that job has given a non-empty diff.
 */
#include "workspace/git/commit_message.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "host/app.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"
#include "llm/ask_once.hpp"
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
    auto diff = run_git_read(
        repo, {"diff", "--cached", "--no-color", "--no-ext-diff", "--no-textconv", "--stat", "--patch"}, limits);
    if (!diff)
        return std::move(diff).error();
    // Staged changes win: the second git run happens only when the first shows nothing, so a
    // partly staged tree is described by its staged part alone.
    if (text::trim(*diff).empty()) {
        diff = run_git_read(repo, {"diff", "--no-color", "--no-ext-diff", "--no-textconv", "--stat", "--patch"},
                            limits);
        if (!diff)
            return std::move(diff).error();
    }
    if (text::trim(*diff).empty())
        return Error("нет изменений для коммита");
    return std::string(text::take_chars(*diff, commit_diff_limit_chars));
}

// White space goes first so that the backticks stand at the ends, and once more because removing
// them can bare new white space: "\n```\nfix\n``` " becomes "fix".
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
    // The job borrows `repo` and `limits` from this coroutine's frame, so it must not outlive it.
    std::function<Result<std::string>()> take_diff = [&repo, &limits] { return commit_diff_blocking(repo, limits); };
    auto diff = co_await await_git_job(app.runtime(), take_diff, limits.stop);
    if (!diff)
        co_return std::move(diff).error();

    auto asking = llm::ask_once(app, std::move(provider_id), model, std::string(commit_message_system_text),
                                "Дифф:\n```diff\n" + *diff + "\n```", 400);
    auto reply = co_await std::move(asking);
    if (!reply)
        co_return std::move(reply).error();

    std::string message = clean_commit_message(reply->text);
    // Text wins over an error: a reply carrying both counts as a success, and its error is looked
    // at only when cleaning leaves nothing.
    if (!message.empty())
        co_return message;
    if (reply->error)
        co_return Error(*reply->error);
    co_return Error("модель не ответила");
}

}  // namespace kavra::workspace
