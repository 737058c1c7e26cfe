/*
 * Carries out the three shell tool calls: running a command, reading a background task and
 * stopping one. A command is either awaited under a time limit and its result turned into an
 * outcome, or started as a background task and put into the run's registry, where the other two
 * calls look it up by the name given in their input. Failures come back as error outcomes with a
 * message, and with metadata as well once a foreground command has run.
 */
#include "agent/tools/shell/bash_tool.hpp"

#include "agent/tools/input.hpp"
#include "agent/tools/shell/clip_output.hpp"
#include "core/text.hpp"
#include "workspace/remote/remote_errors.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kavra::agent::shell {

namespace asio = boost::asio;

namespace {

// The same output is clipped twice: to this length for the result text and to the larger one below
// for the metadata.
constexpr std::size_t result_text_chars = 30000;
constexpr std::size_t meta_output_chars = 200000;

class SteadyPollClock final : public PollClock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    asio::awaitable<void> sleep(std::chrono::milliseconds pause) override
    {
        asio::steady_timer timer(co_await asio::this_coro::executor, pause);
        // as_tuple hands the timer's error back as a value, so a cancelled pause returns early
        // instead of throwing and the polling loop can see the cancellation for itself.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
};

std::string no_output_or(std::string text)
{
    return text.empty() ? std::string("(нет вывода)") : std::move(text);
}

// The caller passes timed_out because the cancelled and Docker failure outcomes report false
// whatever the result holds.
Json foreground_meta(const ForegroundResult& result, bool timed_out)
{
    Json meta = Json::object();
    meta["exitCode"] = result.exit_code;
    meta["duration"] = result.duration.count();
    meta["timedOut"] = timed_out;
    meta["output"] = result.log.clipped(meta_output_chars);
    return meta;
}

}  // namespace

PollClock& steady_poll_clock()
{
    static SteadyPollClock clock;
    return clock;
}

// A missing timeout and 0 both mean the default; anything else is capped at the maximum.
std::chrono::milliseconds bash_time_limit(std::optional<std::uint64_t> timeout_ms, const Timing& timing)
{
    if (!timeout_ms || *timeout_ms == 0)
        return timing.shell_default_timeout;
    const auto cap = static_cast<std::uint64_t>(timing.shell_max_timeout.count());
    // The minimum is taken while the value is unsigned. Cast first, a request of 2^63 or more
    // would turn into a negative limit.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*timeout_ms, cap)));
}

// Whole seconds are written without a fraction, the rest with one decimal and a comma: 90000 gives
// "90 с", 1500 gives "1,5 с".
std::string time_limit_words(std::chrono::milliseconds limit)
{
    const auto ms = limit.count();
    if (ms % 1000 == 0)
        return std::to_string(ms / 1000) + " с";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(ms) / 1000.0);
    std::string words = buffer;
    std::replace(words.begin(), words.end(), '.', ',');
    return words + " с";
}

std::string timeout_note(std::chrono::milliseconds limit, const Timing& timing)
{
    // A command that already had the longest limit gains nothing from a larger timeout, so only
    // the background is suggested then.
    const std::string hint = limit >= timing.shell_max_timeout
        ? std::string("запустите её в фоне — run_in_background: true, вывод — TaskOutput")
        : "запустите её с timeout до " + std::to_string(timing.shell_max_timeout.count())
            + " (мс) или в фоне — run_in_background: true, вывод — TaskOutput";
    return "\nКоманда остановлена: дольше " + time_limit_words(limit) + ". Если ей нужно больше времени, " + hint
        + "; поиск по большой папке сузьте (Grep по нужной папке)";
}

// The order of the checks decides the outcome: cancellation first, then a failure of Docker
// itself, then the time limit, then the exit code.
ToolOutcome foreground_outcome(const ForegroundResult& result, std::chrono::milliseconds limit,
                               const ShellToolContext& context)
{
    // The log is joined from decoded text only, so it is valid UTF-8 already.
    if (result.cancelled)
        return ToolOutcome::error("команда прервана: работа агента остановлена", foreground_meta(result, false));
    if (const auto* remote = std::get_if<RemoteExec>(&context.target.where)) {
        workspace::RemoteOutput output;
        // The log stands in for stderr here. This test has to come before the exit code is
        // reported, or a container that cannot be reached would look like a command that failed.
        output.stderr_text = result.log.kept();
        output.status = result.exit_code;
        if (workspace::looks_like_docker_failure(remote->path.target.kind, output))
            return ToolOutcome::error(workspace::explain_remote_error(remote->path.target, output.stderr_text),
                                      foreground_meta(result, false));
    }
    std::string text = no_output_or(result.log.clipped(result_text_chars));
    // A timed-out command gets the note alone; the exit code of a process that was stopped would
    // say nothing about the command.
    if (result.timed_out)
        text += timeout_note(limit, context.timing);
    else if (result.exit_code != 0)
        text += "\nКод выхода: " + std::to_string(result.exit_code);
    Json meta = foreground_meta(result, result.timed_out);
    if (result.timed_out)
        return ToolOutcome::error(std::move(text), std::move(meta));
    // A non-zero exit code is still an ok outcome: the command ran, and its code stands in the
    // text.
    return ToolOutcome::ok(std::move(text), std::move(meta));
}

// Context and input are taken by value so that they live in the coroutine's frame; references
// could dangle while it is suspended.
asio::awaitable<ToolOutcome> bash_tool(ShellToolContext context, Json input)
{
    std::string command;
    if (auto field = input_string_field(input, "command"))
        command = std::string(text::trim(*field));
    if (command.empty())
        co_return ToolOutcome::error("не задано поле «command»");

    if (input_flag(input, "run_in_background")) {
        // The id is drawn before the start, so a failed start uses up a number and ids can have
        // gaps.
        std::string id = next_background_id();
        auto task = spawn_shell(context.executor, id, command, context.target, context.timing);
        if (!task)
            co_return ToolOutcome::error(task.error().message);
        // Inserted only after a successful start, so listings never show a task that did not
        // begin.
        if (context.tasks)
            context.tasks->insert(*task);
        Json meta = Json::object();
        meta["background"] = id;
        co_return ToolOutcome::ok("Команда запущена в фоне, задача " + id
                                      + ". Её вывод — TaskOutput, остановить — TaskStop.",
                                  std::move(meta));
    }

    // Read only on this path: a background command has returned above and its timeout is ignored.
    const auto limit = bash_time_limit(input_u64(input, "timeout"), context.timing);
    auto run = run_foreground(context.executor, context.target, command, limit, context.live, context.timing);
    auto result = co_await std::move(run);
    // An error here means there is no command result to report, unlike a non-zero exit code, which
    // arrives inside the result.
    if (!result)
        co_return ToolOutcome::error(result.error().message);
    co_return foreground_outcome(*result, limit, context);
}

// The first key that holds a string wins. With none of them the name is empty, the lookup finds
// nothing and the caller answers with the list of tasks.
std::string task_name_of(const Json& input)
{
    for (const char* key : {"task_id", "bash_id", "shell_id", "id"})
        if (auto value = input_string_field(input, key))
            return std::string(*value);
    return {};
}

namespace {

ToolOutcome unknown_task(const std::string& name, const ShellToolContext& context)
{
    // A run without a registry borrows the "no tasks" text from an empty temporary one.
    const std::string listing =
        context.tasks ? context.tasks->list() : BackgroundTasks().list();
    return ToolOutcome::error("нет фоновой задачи «" + name + "» — " + listing);
}

std::chrono::milliseconds wait_of(const Json& input, const Timing& timing)
{
    const Json* field = input_field(input, "wait_seconds");
    if (!field || !field->is_number())
        return std::chrono::milliseconds(0);
    const double seconds = field->get<double>();
    // Written as a negation so that NaN, for which every comparison is false, also means no wait.
    if (!(seconds > 0))
        return std::chrono::milliseconds(0);
    const double cap = static_cast<double>(timing.task_output_max_wait.count()) / 1000.0;
    // Capping before the multiplication keeps a huge number within the range of llround. 0.25
    // seconds gives 250 ms.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(std::min(seconds, cap) * 1000.0)));
}

}  // namespace

asio::awaitable<ToolOutcome> task_output_tool(ShellToolContext context, Json input)
{
    const std::string name = task_name_of(input);
    auto task = context.tasks ? context.tasks->find(name) : nullptr;
    if (!task)
        co_return unknown_task(name, context);
    PollClock& clock = context.clock ? *context.clock : steady_poll_clock();
    const auto deadline = clock.now() + wait_of(input, context.timing);
    // One read comes before any waiting, so output already there is returned at once and a wait of
    // 0 is a plain poll.
    auto taken = task->take_new_output();
    std::string collected = std::move(taken.text);
    auto status = taken.status;
    auto cancel_state = co_await asio::this_coro::cancellation_state;
    // Ends on new text, an exit code, the deadline or cancellation. The deadline is checked
    // between pauses, so the wait can overrun by up to one poll, and whatever arrived in the last
    // pause is still read.
    while (collected.empty() && !status && clock.now() < deadline
           && cancel_state.cancelled() == asio::cancellation_type::none) {
        co_await clock.sleep(context.timing.task_output_poll);
        auto more = task->take_new_output();
        collected += more.text;
        status = more.status;
    }
    const std::string status_text = status
        ? "Задача завершилась, код выхода " + std::to_string(*status) + "."
        : std::string("Задача ещё идёт.");
    // The task's log holds decoded text cut at character boundaries: valid UTF-8 already.
    const std::string& valid = collected;
    // The read offset has already moved past all of this text, so the part clipped away will not
    // come with the next call.
    const std::string fresh = clip_hook_output(valid, result_text_chars);
    std::string text = fresh.empty() ? "Нового вывода нет. " + status_text : fresh + "\n" + status_text;
    Json meta = Json::object();
    meta["task"] = task->id();
    meta["command"] = task->command();
    // Here running means that no exit code is recorded yet, so a task just stopped can still be
    // reported as running for a moment.
    meta["running"] = !status.has_value();
    meta["exitCode"] = status ? Json(*status) : Json(nullptr);
    meta["output"] = clip_hook_output(valid, meta_output_chars);
    co_return ToolOutcome::ok(std::move(text), std::move(meta));
}

ToolOutcome task_stop_tool(const ShellToolContext& context, const Json& input)
{
    const std::string name = task_name_of(input);
    auto task = context.tasks ? context.tasks->find(name) : nullptr;
    if (!task)
        return unknown_task(name, context);
    // Does not wait for the process to go: the exit code shows up in a later read. A task that had
    // already ended gets the same answer, with nothing killed.
    task->stop();
    Json meta = Json::object();
    meta["task"] = task->id();
    meta["command"] = task->command();
    return ToolOutcome::ok("Задача " + task->id() + " остановлена.", std::move(meta));
}

}  // namespace kavra::agent::shell
