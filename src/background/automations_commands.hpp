#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "background/automation_records.hpp"
#include "core/result.hpp"

namespace kavra::host {
class Dispatcher;
}

namespace kavra::background {

class Automations;

// The task checks shared by saving and starting, in order; the first failing one answers its
// text ("введите название задачи", …, "проверьте расписание"). `now` is the current time, for
// the schedule check.
std::optional<std::string> validate_task(const AutomationTask& task, std::chrono::system_clock::time_point now);

// The commands' bodies; each follows the store's change rule (the list only reads).
Result<std::vector<AutomationTask>> automations_list(Automations& automations);
Result<AutomationTask> automation_save(Automations& automations, AutomationTask task);
Result<AutomationTask> automation_toggle(Automations& automations, const std::string& id, bool enabled);
Result<void> automation_delete(Automations& automations, const std::string& id);

// automations_list, automation_save, automation_toggle, automation_delete and
// automation_run_now, all asynchronous: the store's lock and its writes stay off the main thread.
void register_automation_commands(host::Dispatcher& dispatcher);

}  // namespace kavra::background
