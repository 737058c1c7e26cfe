#include "background/automations_scheduler.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <exception>
#include <memory>

#include "agent/agent.hpp"
#include "agent/runtime/start_run.hpp"
#include "host/app.hpp"
#include "background/automations_commands.hpp"
#include "background/automations_schedule.hpp"
#include "background/automations_store.hpp"
#include "chats/chat_store.hpp"
#include "core/runtime.hpp"
#include "core/store.hpp"
#include "core/text.hpp"

namespace kavra::background {

namespace {

using steady = std::chrono::steady_clock;

// Waits `delay`; false when the wait was cancelled.
asio::awaitable<bool> scheduler_pause(std::chrono::steady_clock::duration delay)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !error;
}

// The first run "running" in `chat_id`, over all tasks in order.
AutomationRun* running_run_of(Automations::Record& record, std::string_view chat_id)
{
    for (auto& task : record.tasks) {
        for (auto& run : task.runs) {
            if (run.status == RunStatus::running && run.chat_id == chat_id)
                return &run;
        }
    }
    return nullptr;
}

AutomationTask* task_by_id(Automations::Record& record, std::string_view id)
{
    for (auto& task : record.tasks) {
        if (task.id == id)
            return &task;
    }
    return nullptr;
}

// Brings one chat's run record in line with the agent runtime: `live` is the message id of
// the chat's live run, asked without the lock.
void repair_run(Automations& automations, const std::string& task_id, const std::string& chat_id,
                const std::optional<std::string>& live)
{
    auto repaired = automations.change<bool>([&](Automations::Record& record) -> Result<bool> {
        AutomationRun* run = running_run_of(record, chat_id);
        auto entry = record.running.find(chat_id);
        if (!run) {
            // The run ended meanwhile.
            if (entry != record.running.end())
                record.running.erase(entry);
            return true;
        }
        if (live) {
            if (entry == record.running.end() || entry->second.msg_id != *live)
                record.running[chat_id] = ActiveRun{task_id, *live, steady::now(), false, false};
            else
                entry->second.missed = false;
            return true;
        }
        if (entry != record.running.end()) {
            // A start not yet registered with the agent runtime is alive; a run that has just
            // left the registry may still have its end on the way, so it gets one more pass.
            if (entry->second.starting)
                return true;
            if (!entry->second.missed) {
                entry->second.missed = true;
                return true;
            }
            record.running.erase(entry);
        }
        run->status = RunStatus::error;
        run->error = "не удалось получить итог запуска";
        return true;
    });
    if (!repaired)
        std::fprintf(stderr, "автоматизации: не удалось восстановить итог запуска: %s\n",
                     repaired.error().message.c_str());
}

// The chat of an automation run: the task's prompt as its one user message.
chats::LocalChat automation_chat(const AutomationTask& task, const std::string& chat_id, std::int64_t now_unix)
{
    chats::LocalChat chat;
    chat.meta.id = chat_id;
    chat.meta.title = "⏰ " + std::string(text::trim(task.title));
    chat.meta.provider_id = task.provider_id;
    chat.meta.model = task.model;
    std::string_view cwd = text::trim(task.cwd);
    if (!cwd.empty())
        chat.meta.cwd = std::string(cwd);
    chat.meta.mode = task.mode;
    chat.meta.created_at = now_unix;
    chat.meta.updated_at = now_unix;
    chats::LocalMessage message;
    message.id = hex_id();
    message.role = "user";
    message.content = std::string(text::trim(task.prompt));
    message.status = "done";
    message.created_at = now_unix;
    chat.messages.push_back(std::move(message));
    return chat;
}

// A due start that the task's checks refuse (its folder or model gone, its schedule broken):
// recorded as an "error" run with the reason and planned on as a started run would be, so the
// list shows why nothing ran and the next pass does not refuse the same due time again. A
// failed save puts the record back; the next pass then tries again.
void record_refused_start(Automations& automations, const Automations::Lock& held, const std::string& task_id,
                          std::chrono::system_clock::time_point now, const std::string& reason)
{
    auto& record = automations.record(held);
    Automations::Record before = record;
    AutomationTask* task = task_by_id(record, task_id);
    if (!task)
        return;
    record_run_start(*task, false, now, std::string());
    task->runs.front().status = RunStatus::error;
    task->runs.front().error = reason;
    if (auto saved = automations.save(held); !saved) {
        record = std::move(before);
        std::fprintf(stderr, "автоматизации: не удалось сохранить итог запуска: %s\n", saved.error().message.c_str());
    }
}

// Steps of run_automation up to the recorded start, under the lock (blocking).
Result<RunStart> prepare_run(host::App& app, const std::string& task_id, bool manual)
{
    auto& automations = app.state<Automations>();
    auto& chats = app.state<chats::LocalChats>();
    auto now = automations.now();
    auto held = automations.lock();
    auto& record = automations.record(held);
    if (record.blocked)
        return Error(*record.blocked);
    for (const auto& [chat, active] : record.running) {
        if (active.task_id == task_id)
            return Error("задача уже выполняется");
    }
    AutomationTask* task = task_by_id(record, task_id);
    if (!task)
        return Error("задача не найдена");
    for (const auto& run : task->runs) {
        if (run.status == RunStatus::running)
            return Error("задача уже выполняется");
    }
    if (task->max_runs && task->run_count >= *task->max_runs)
        return Error("достигнут предел запусков");
    if (!manual && !is_due(*task, now))
        return Error("время запуска ещё не наступило");
    if (auto invalid = validate_task(*task, now)) {
        if (!manual)
            record_refused_start(automations, held, task_id, now, *invalid);
        return Error(std::move(*invalid));
    }

    RunStart start{random_id(), hex_id(), task->provider_id, task->model, task->mode};
    // The chat is saved while this store's lock is held (lock order: automations, then
    // chats), so no other start of the task can slip in between.
    if (auto saved = chats.save_chat(automation_chat(*task, start.chat_id, unix_seconds(now)), std::nullopt);
        !saved)
        return std::move(saved).error();
    Automations::Record before = record;
    record_run_start(*task, manual, now, start.chat_id);
    record.running[start.chat_id] = ActiveRun{task_id, start.msg_id, steady::now(), true, false};
    if (auto saved = automations.save(held); !saved) {
        record = std::move(before);
        (void)chats.delete_chat(start.chat_id);
        return std::move(saved).error();
    }
    return start;
}

// The agent run is under way: a pass may now judge it by the agent runtime alone.
void mark_started(Automations& automations, const std::string& chat_id, const std::string& msg_id)
{
    auto held = automations.lock();
    auto& running = automations.record(held).running;
    auto entry = running.find(chat_id);
    if (entry != running.end() && entry->second.msg_id == msg_id)
        entry->second.starting = false;
}

// The fields of an "end" event read here.
struct EndEvent {
    std::string chat_id;
    std::string msg_id;
    std::string status;
    std::optional<std::string> error;
};

std::optional<EndEvent> read_end_event(const std::string& payload)
{
    auto parsed = parse_json(payload);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const Json& value = *parsed;
    auto text = [&value](const char* key) -> const std::string* {
        auto found = value.find(key);
        return found != value.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
    };
    const std::string* type = text("type");
    const std::string* chat = text("chatId");
    const std::string* msg = text("msgId");
    const std::string* status = text("status");
    if (!type || *type != "end" || !chat || !msg || !status)
        return std::nullopt;
    EndEvent end{*chat, *msg, *status, std::nullopt};
    if (auto error = value.find("error"); error != value.end() && !error->is_null()) {
        if (!error->is_string())
            return std::nullopt;
        end.error = error->get<std::string>();
    }
    return end;
}

asio::awaitable<void> record_run_end(host::App& app, std::string payload)
{
    auto end = read_end_event(payload);
    if (!end)
        co_return;
    RunStatus status = end->status == "stopped" ? RunStatus::stopped
        : end->status == "done"                  ? RunStatus::done
                                                 : RunStatus::error;
    auto automations = app.try_state<Automations>();
    if (!automations)
        co_return;
    auto job = [&automations, &end, status] {
        finish_automation_run(*automations, end->chat_id, end->msg_id, status, end->error);
    };
    try {
        co_await run_blocking(app.runtime(), job);
    } catch (const std::exception&) {
        // The runtime is stopping: the outcome is closed at the next start instead.
    }
}

// The agent start through the store's run starter, else the agent runtime's own, with only
// the permission mode among the run options.
asio::awaitable<Result<void>> start_agent_run(host::App& app, Automations& automations, const RunStart& start)
{
    if (RunStarter starter = automations.run_starter()) {
        auto starting = starter(start);
        co_return co_await std::move(starting);
    }
    agent::StartOptions options;
    options.mode = start.mode;
    auto starting = agent::start_run(app, start.chat_id, start.msg_id, start.provider_id, start.model, std::move(options));
    co_return co_await std::move(starting);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> running_runs(Automations& automations)
{
    std::vector<std::pair<std::string, std::string>> list;
    auto held = automations.lock();
    for (const auto& task : automations.record(held).tasks) {
        for (const auto& run : task.runs) {
            if (run.status == RunStatus::running)
                list.emplace_back(task.id, run.chat_id);
        }
    }
    return list;
}

void scheduler_tick(host::App& app)
{
    auto& automations = app.state<Automations>();
    auto now = automations.now();
    auto agent = app.try_state<agent::Agent>();
    for (const auto& [task_id, chat_id] : running_runs(automations)) {
        std::optional<std::string> live = agent ? agent->running_msg(chat_id) : std::nullopt;
        repair_run(automations, task_id, chat_id, live);
    }

    std::vector<std::string> due;
    {
        auto held = automations.lock();
        auto& record = automations.record(held);
        if (record.blocked) {
            std::fprintf(stderr, "автоматизации: %s\n", record.blocked->c_str());
            return;
        }
        for (auto& task : record.tasks) {
            // Filled in memory only: the next successful save carries it to the file.
            if (task.enabled && !task.next_run && (!task.max_runs || *task.max_runs > task.run_count))
                task.next_run = next_run(task.schedule, now);
            if (is_due(task, now))
                due.push_back(task.id);
        }
    }
    for (auto& id : due)
        asio::co_spawn(app.runtime().executor(), run_scheduled(app, std::move(id)), asio::detached);
}

asio::awaitable<void> automations_scheduler(host::App& app)
{
    if (!co_await scheduler_pause(app.timing().automations_first_tick))
        co_return;
    for (;;) {
        auto tick = [&app] { scheduler_tick(app); };
        try {
            co_await run_blocking(app.runtime(), tick);
        } catch (const std::exception&) {
            co_return;  // the runtime is stopping
        }
        if (!co_await scheduler_pause(app.timing().automations_tick_pause))
            co_return;
    }
}

asio::awaitable<void> run_scheduled(host::App& app, std::string task_id)
{
    auto started = co_await run_automation(app, task_id, false);
    if (!started)
        std::fprintf(stderr, "автоматизация %s: %s\n", task_id.c_str(), started.error().message.c_str());
}

asio::awaitable<Result<std::string>> run_automation(host::App& app, std::string task_id, bool manual)
{
    auto prepare = [&app, &task_id, manual] { return prepare_run(app, task_id, manual); };
    auto prepared = co_await run_blocking_result(app.runtime(), prepare);
    if (!prepared)
        co_return std::move(prepared).error();
    RunStart start = std::move(*prepared);
    auto& automations = app.state<Automations>();

    auto starting = start_agent_run(app, automations, start);
    Result<void> started = co_await std::move(starting);

    if (!started) {
        Error failure = std::move(started).error();
        auto close = [&automations, &start, &failure] {
            finish_automation_run(automations, start.chat_id, start.msg_id, RunStatus::error, failure.message);
        };
        try {
            co_await run_blocking(app.runtime(), close);
        } catch (const std::exception&) {
        }
        co_return failure;
    }
    auto mark = [&automations, &start] { mark_started(automations, start.chat_id, start.msg_id); };
    try {
        co_await run_blocking(app.runtime(), mark);
    } catch (const std::exception&) {
    }
    co_return start.chat_id;
}

void record_run_start(AutomationTask& task, bool manual, std::chrono::system_clock::time_point now,
                      const std::string& chat_id)
{
    AutomationRun run;
    run.at = unix_seconds(now);
    run.chat_id = chat_id;
    run.status = RunStatus::running;
    task.runs.insert(task.runs.begin(), std::move(run));
    if (task.runs.size() > kept_runs)
        task.runs.resize(kept_runs);
    ++task.run_count;
    if (!manual) {
        // Planned from the moment this start began: starts missed while the program was
        // closed are not made up one by one.
        task.next_run = next_run(task.schedule, now);
        if (std::holds_alternative<OnceSchedule>(task.schedule)) {
            task.enabled = false;
            task.next_run.reset();
        }
    }
    if (task.max_runs && task.run_count >= *task.max_runs) {
        task.enabled = false;
        task.next_run.reset();
    }
}

void finish_automation_run(Automations& automations, const std::string& chat_id, const std::string& msg_id,
                           RunStatus status, std::optional<std::string> error)
{
    auto finished = automations.change<bool>([&](Automations::Record& record) -> Result<bool> {
        auto entry = record.running.find(chat_id);
        if (entry == record.running.end() || entry->second.msg_id != msg_id)
            return true;
        ActiveRun active = std::move(entry->second);
        record.running.erase(entry);
        AutomationTask* task = task_by_id(record, active.task_id);
        if (!task)
            return true;
        for (auto& run : task->runs) {
            if (run.chat_id != chat_id || run.status != RunStatus::running)
                continue;
            run.status = status;
            run.error = std::move(error);
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - active.started);
            run.duration_ms = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
            break;
        }
        return true;
    });
    if (!finished)
        std::fprintf(stderr, "автоматизации: не удалось сохранить итог запуска: %s\n",
                     finished.error().message.c_str());
}

void on_agent_event_automations(host::App& app, std::string_view type, const std::string& payload)
{
    if (type != "end")
        return;
    asio::co_spawn(app.runtime().executor(), record_run_end(app, payload), asio::detached);
}

void start_automations(host::App& app, bool scheduler)
{
    if (auto agent = app.try_state<agent::Agent>()) {
        agent->listen([&app](std::string_view type, const std::string& payload) {
            on_agent_event_automations(app, type, payload);
        });
    }
    if (scheduler)
        asio::co_spawn(app.runtime().executor(), automations_scheduler(app), asio::detached);
}

}  // namespace kavra::background
