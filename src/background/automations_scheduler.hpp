#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "background/automation_records.hpp"
#include "core/result.hpp"

namespace kavra::host {
class App;
}

// Automations happening: the scheduler's passes, the start of one automation (a new chat
// holding the task's prompt and an agent run in it) and the recording of how each run ended.
// Everything works on the `Automations` state under its change rule.
namespace kavra::background {

class Automations;

// Waits `Timing::automations_first_tick`, then runs `scheduler_tick` on the blocking pool,
// waits `Timing::automations_tick_pause` after each pass, and so on; passes never overlap.
// Ends only when its wait is cancelled or the runtime stops.
boost::asio::awaitable<void> automations_scheduler(host::App& app);

// One pass (blocking): re-links or closes the records of runs left "running" (asking the agent
// runtime without the lock), fills missing `nextRun` values, and spawns `run_scheduled` for
// each due task without waiting for it. While the store is blocked it writes "автоматизации:
// {blocked}" to standard error and starts nothing.
void scheduler_tick(host::App& app);

// (task id, chat id) of every run "running", in task order and run order.
std::vector<std::pair<std::string, std::string>> running_runs(Automations& automations);

// run_automation with manual = false; a failure goes to standard error as
// "автоматизация {id}: {error}".
boost::asio::awaitable<void> run_scheduled(host::App& app, std::string task_id);

// Starts one automation: checks the task under the lock (a scheduled start that the task's
// checks refuse is recorded as an "error" run with the reason, its next start planned), saves its new chat "⏰ {title}"
// (still under the lock), records the start and saves the store, then starts the agent run
// through the store's run starter (or the agent runtime's `start_run`). Answers the chat id;
// a failure of the agent start closes the run as "error" with that text and fails with it.
boost::asio::awaitable<Result<std::string>> run_automation(host::App& app, std::string task_id, bool manual);

// Records a start at the front of `runs` (keeping the newest 50), counts it and, for a
// scheduled start, plans the next one from `now`; a "once" task ends disabled, and so does a
// task at its limit. The caller holds the lock.
void record_run_start(AutomationTask& task, bool manual, std::chrono::system_clock::time_point now,
                      const std::string& chat_id);

// Records the outcome of the live run in `chat_id` answering as `msg_id`; an entry for
// another message changes nothing. The store is saved in every case; a blocked store or a
// failed save is written to standard error as "автоматизации: не удалось сохранить итог
// запуска: {error}". Blocking.
void finish_automation_run(Automations& automations, const std::string& chat_id, const std::string& msg_id,
                           RunStatus status, std::optional<std::string> error);

// The "agent" event listener: an "end" event spawns the recording of its outcome.
void on_agent_event_automations(host::App& app, std::string_view type, const std::string& payload);

// Registers the listener with the agent runtime, so that every automation run's outcome is
// recorded, and starts the scheduler when `scheduler` is true; returns at once. Only the app
// runs the scheduler: a command harness beside it would start the same due tasks again.
void start_automations(host::App& app, bool scheduler);

}  // namespace kavra::background
