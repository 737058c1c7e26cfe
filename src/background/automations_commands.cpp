/*
 * Carries out the user's requests on scheduled tasks: list, save, switch on or off, delete and
 * start now. Thin handlers read the arguments from a call, hand them to a body that works on the
 * shared Automations store, and turn the result into JSON or pass its error on. The bodies that
 * write do so in a callback given to the store's `change`, where they find the task by id and
 * alter it. Saving runs the checks of validate_task before it enters that callback. An immediate
 * start goes to run_automation instead and is awaited.
 */
#include "background/automations_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>

#include "host/app.hpp"
#include "host/call.hpp"
#include "host/dispatcher.hpp"
#include "background/automations_schedule.hpp"
#include "background/automations_scheduler.hpp"
#include "background/automations_store.hpp"
#include "background/blocking_command.hpp"
#include "core/runtime.hpp"
#include "core/store.hpp"
#include "core/text.hpp"

namespace kavra::background {

namespace {

using host::Call;

constexpr std::string_view nul_in_project_folder_text = "в папке проекта не может быть нулевого символа";

// The match is exact and nothing is trimmed, so "Default" or "bypass " with a trailing space is
// unknown.
bool is_known_mode(std::string_view mode)
{
    return mode == "default" || mode == "guarded" || mode == "acceptEdits" || mode == "bypass";
}

bool is_local_folder(std::string_view path)
{
    // With an error code, a path that is missing or can't be examined gives false rather than an
    // exception.
    std::error_code ec;
    return std::filesystem::is_directory(std::filesystem::path(std::string(path)), ec);
}

// By title after full lower-casing, compared byte by byte; tasks with equal keys keep their
// order.
void sort_by_title(std::vector<AutomationTask>& tasks)
{
    if (tasks.size() < 2)
        return;
    // Each title is lower-cased once, not on every comparison; the index leads from a sorted key
    // back to its task.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i)
        keys.emplace_back(text::to_lower(tasks[i].title), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<AutomationTask> sorted;
    sorted.reserve(tasks.size());
    // Each index occurs once, so no task is moved from twice.
    for (const auto& [key, index] : keys)
        sorted.push_back(std::move(tasks[index]));
    tasks = std::move(sorted);
}

// Why an enabled task has no next start: a one-off local time that the clock skips (moved
// forward that night) gets its own text, anything else `otherwise`.
std::string no_next_start_text(const Schedule& schedule, std::string_view otherwise)
{
    // Example: in a zone that goes from UTC+1 to UTC+2 at 01:00 UTC, "2025-03-30T02:30" on the
    // night of the change parses but matches neither offset when converted back, so resolve_local
    // finds no instant. A one-off time that is merely past does resolve and gets `otherwise`.
    if (const auto* once = std::get_if<OnceSchedule>(&schedule)) {
        auto local = parse_once_at(once->at);
        if (local && !resolve_local(*local))
            return "в этот день часы переводятся вперёд и такого времени нет — выберите другое время запуска";
    }
    return std::string(otherwise);
}

// The schedule kinds the file knows; the record reader names any other in English for the log,
// the settings screen gets a Russian text.
bool is_known_schedule_kind(std::string_view kind)
{
    // Keep this list in step with the kinds read_task accepts: a kind missing here is refused
    // before the reader sees it.
    for (std::string_view known : {"hourly", "daily", "weekdays", "weekly", "monthly", "once"}) {
        if (kind == known)
            return true;
    }
    return false;
}

// Answers the `kind` word only when it is a string outside the known list. A task or schedule of
// the wrong shape, or a missing `kind`, gives none and is left for read_task to report.
std::optional<std::string> unknown_schedule_kind(const Json& task)
{
    if (!task.is_object())
        return std::nullopt;
    auto schedule = task.find("schedule");
    if (schedule == task.end() || !schedule->is_object())
        return std::nullopt;
    auto kind = schedule->find("kind");
    if (kind == schedule->end() || !kind->is_string() || is_known_schedule_kind(kind->get_ref<const std::string&>()))
        return std::nullopt;
    return kind->get<std::string>();
}

// The pointer leads into the vector, so it must not be used after a task is added or the list is
// sorted.
AutomationTask* find_task(std::vector<AutomationTask>& tasks, std::string_view id)
{
    for (auto& task : tasks) {
        if (task.id == id)
            return &task;
    }
    return nullptr;
}

Automations& automations_of(Call& call)
{
    return call.app().state<Automations>();
}

Result<Json> automations_list_command(Call& call)
{
    auto tasks = automations_list(automations_of(call));
    if (!tasks)
        return std::move(tasks).error();
    return host::ordered_result(tasks_json(*tasks));
}

Result<Json> automation_save_command(Call& call)
{
    auto value = call.arg<Json>("task");
    if (!value)
        return std::move(value).error();
    // Has to come before read_task, which would fail on the same word with its English reason.
    if (auto kind = unknown_schedule_kind(*value))
        return Error(ErrorCode::invalid_argument, "неизвестный вид расписания «" + host::quoted_input(*kind) + "»");
    auto task = read_task(*value);
    if (!task)
        return call.invalid("task", task.error().message);
    auto saved = automation_save(automations_of(call), std::move(*task));
    if (!saved)
        return std::move(saved).error();
    // The answer is the task as stored, with its id, run counts and next start filled in, not the
    // one that was sent.
    return host::ordered_result(task_json(*saved));
}

Result<Json> automation_toggle_command(Call& call)
{
    auto id = call.arg<std::string>("id");
    if (!id)
        return std::move(id).error();
    auto enabled = call.arg<bool>("enabled");
    if (!enabled)
        return std::move(enabled).error();
    auto toggled = automation_toggle(automations_of(call), *id, *enabled);
    if (!toggled)
        return std::move(toggled).error();
    return host::ordered_result(task_json(*toggled));
}

Result<Json> automation_delete_command(Call& call)
{
    auto id = call.arg<std::string>("id");
    if (!id)
        return std::move(id).error();
    if (auto deleted = automation_delete(automations_of(call), *id); !deleted)
        return std::move(deleted).error();
    return Json(nullptr);
}

asio::awaitable<Result<Json>> automation_run_now_command(Call& call)
{
    auto id = call.arg<std::string>("id");
    if (!id)
        co_return std::move(id).error();
    // The id is moved out since nothing below needs it; after the wait only the start's own result
    // is used.
    auto starting = run_automation(call.app(), std::move(*id), true);
    auto started = co_await std::move(starting);
    if (!started)
        co_return std::move(started).error();
    co_return Json(std::move(*started));
}

}  // namespace

std::optional<std::string> validate_task(const AutomationTask& task, std::chrono::system_clock::time_point now)
{
    if (text::trim(task.title).empty())
        return "введите название задачи";
    if (text::trim(task.prompt).empty())
        return "введите задание для агента";
    // One text covers both fields: a provider without a model is as incomplete as the reverse.
    if (text::trim(task.provider_id).empty() || text::trim(task.model).empty())
        return "выберите модель";
    if (!is_known_mode(task.mode))
        return "неизвестный режим разрешений";
    // The system would take the folder cut at a NUL: the run would work in another folder.
    // Checked on every start too, so a file edited by hand is refused, not run.
    if (text::holds_nul(task.cwd))
        return std::string(nul_in_project_folder_text);
    // A remote target ("ssh://host/path") is no folder of this computer.
    if (std::string_view cwd = text::trim(task.cwd); !cwd.empty() && !is_local_folder(cwd))
        return "папка проекта не существует";
    // No limit is expressed by an absent value; with 0 the limit would count as reached before the
    // first run.
    if (task.max_runs && *task.max_runs == 0)
        return "предел запусков должен быть больше нуля";
    // A one-off time only has to parse here. When its moment has come next_run finds nothing
    // later, so asking for a next start would refuse the very run that is due. For the other
    // kinds, no next start points to unusable values, such as minute 60 or weekday 8.
    if (const auto* once = std::get_if<OnceSchedule>(&task.schedule)) {
        if (!parse_once_at(once->at))
            return "укажите дату и время запуска";
    } else if (!next_run(task.schedule, now)) {
        return "проверьте расписание";
    }
    return std::nullopt;
}

Result<std::vector<AutomationTask>> automations_list(Automations& automations)
{
    // The lock is held until the return below has copied the tasks, since `record` is a reference
    // into the store.
    auto held = automations.lock();
    const auto& record = automations.record(held);
    if (record.blocked)
        return Error(*record.blocked);
    return record.tasks;
}

Result<AutomationTask> automation_save(Automations& automations, AutomationTask task)
{
    // Trimmed before the checks, so the text that passes them is the text that is stored.
    task.title = std::string(text::trim(task.title));
    task.prompt = std::string(text::trim(task.prompt));
    task.cwd = std::string(text::trim(task.cwd));
    // An empty id marks a new task. A filled one that the store doesn't hold is also added as new,
    // under that id.
    if (task.id.empty())
        task.id = random_id();
    if (!is_valid_id(task.id))
        return Error("недопустимый id задачи");
    if (auto invalid = validate_task(task, automations.now()))
        return Error(std::move(*invalid));
    // validate_task lets a past one-off date through, so it is refused here, but only for an
    // enabled task; a disabled one may keep such a date.
    if (task.enabled && !next_run(task.schedule, automations.now()))
        return Error(no_next_start_text(task.schedule, "выберите будущие дату и время запуска"));

    return automations.change<AutomationTask>([&](Automations::Record& record) -> Result<AutomationTask> {
        // Runs and counts belong to the back end: whatever the screen echoes is ignored.
        if (AutomationTask* stored = find_task(record.tasks, task.id)) {
            task.runs = stored->runs;
            task.run_count = stored->run_count;
        } else {
            task.runs.clear();
            task.run_count = 0;
        }
        // The limit is tested before the switch: with `max_runs` 5 and `run_count` 5 the task is
        // saved as off even if the screen sent it enabled. Raising the limit to 6 in the same save
        // lets it stay on.
        if (task.max_runs && task.run_count >= *task.max_runs) {
            task.enabled = false;
            task.next_run.reset();
        } else if (task.enabled) {
            task.next_run = next_run(task.schedule, automations.now());
        } else {
            // Drops any next start that came with the request, so a disabled task holds none.
            task.next_run.reset();
        }
        if (AutomationTask* stored = find_task(record.tasks, task.id))
            *stored = task;
        else
            record.tasks.push_back(task);
        // Sorting moves the tasks about, which is why the local copy is returned and not a pointer
        // into the list.
        sort_by_title(record.tasks);
        return task;
    });
}

Result<AutomationTask> automation_toggle(Automations& automations, const std::string& id, bool enabled)
{
    return automations.change<AutomationTask>([&](Automations::Record& record) -> Result<AutomationTask> {
        AutomationTask* task = find_task(record.tasks, id);
        if (!task)
            return Error("задача не найдена");
        // Only future starts are cancelled; a run in progress keeps its record.
        if (!enabled) {
            task->enabled = false;
            task->next_run.reset();
            return *task;
        }
        // Switching on a task that has used up its runs is no error: with `max_runs` 3 and
        // `run_count` 3 it comes back still off, and the caller sees that in the returned task.
        task->enabled = !task->max_runs || task->run_count < *task->max_runs;
        if (!task->enabled) {
            task->next_run.reset();
            return *task;
        }
        // Counted from the present, so starts that passed while the task was off are not made up.
        auto next = next_run(task->schedule, automations.now());
        if (!next)
            return Error(
                no_next_start_text(task->schedule, "дата одноразового запуска уже прошла — измените расписание"));
        task->next_run = next;
        return *task;
    });
}

Result<void> automation_delete(Automations& automations, const std::string& id)
{
    auto deleted = automations.change<bool>([&](Automations::Record& record) -> Result<bool> {
        // Looked up before anything is erased, so a task with an active run stays in the list. The
        // map's key is the chat, hence the scan over the values.
        for (const auto& [chat, active] : record.running) {
            if (active.task_id == id)
                return Error("задача выполняется — дождитесь окончания");
        }
        auto removed = std::erase_if(record.tasks, [&id](const AutomationTask& task) { return task.id == id; });
        // Nothing erased means the id was unknown, which is reported and not taken as a success.
        if (removed == 0)
            return Error("задача не найдена");
        return true;
    });
    // The `true` from the callback carries no news; only a failure is passed on.
    if (!deleted)
        return std::move(deleted).error();
    return {};
}

void register_automation_commands(host::Dispatcher& dispatcher)
{
    dispatcher.add_async("automations_list", on_blocking_pool<automations_list_command>);
    dispatcher.add_async("automation_save", on_blocking_pool<automation_save_command>);
    dispatcher.add_async("automation_toggle", on_blocking_pool<automation_toggle_command>);
    dispatcher.add_async("automation_delete", on_blocking_pool<automation_delete_command>);
    // Registered without the pool wrapper because this handler is itself a coroutine, while the
    // four above are plain blocking functions.
    dispatcher.add_async("automation_run_now", automation_run_now_command);
}

}  // namespace kavra::background
