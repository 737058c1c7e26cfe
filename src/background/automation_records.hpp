#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

// The records of `automations.json`: tasks, their schedules and the runs they started, with
// the typed reader and the writer of the file and of the commands' results.
namespace kavra::background {

// Every hour at `minute` (0–59 is usable; the number is stored as read).
struct HourlySchedule {
    std::uint32_t minute = 0;
};
// Every day at `time` ("09:00").
struct DailySchedule {
    std::string time;
};
// Monday to Friday at `time`.
struct WeekdaysSchedule {
    std::string time;
};
// Once a week on `weekday` (1 = Monday … 7 = Sunday) at `time`.
struct WeeklySchedule {
    std::uint32_t weekday = 0;
    std::string time;
};
// Once a month on `day` (1–31, clamped to the month's length; none: the last day) at `time`.
struct MonthlySchedule {
    std::optional<std::uint32_t> day;
    std::string time;
};
// A single start at a local date and time ("2025-06-01T09:00" or with seconds).
struct OnceSchedule {
    std::string at;
};

using Schedule =
    std::variant<HourlySchedule, DailySchedule, WeekdaysSchedule, WeeklySchedule, MonthlySchedule, OnceSchedule>;

// The `kind` word of a schedule.
std::string_view schedule_kind(const Schedule& schedule);

// "skipped" is read and written back, never set here.
enum class RunStatus { running, done, error, stopped, skipped };

std::string_view run_status_text(RunStatus status);

// One start of a task.
struct AutomationRun {
    std::int64_t at = 0;  // Unix seconds of the recorded start
    std::string chat_id;
    RunStatus status = RunStatus::running;
    std::optional<std::string> error;
    std::optional<std::uint64_t> duration_ms;
};

// One scheduled task.
struct AutomationTask {
    std::string id;
    std::string title;
    std::string prompt;
    std::string cwd;  // empty: no project folder
    std::string provider_id;
    std::string model;
    std::string mode;
    Schedule schedule;
    bool enabled = false;
    std::optional<std::uint64_t> max_runs;
    std::vector<AutomationRun> runs;     // newest first
    std::optional<std::int64_t> next_run;  // Unix seconds
    std::uint64_t run_count = 0;
};

// The newest starts a task keeps.
inline constexpr std::size_t kept_runs = 50;

// Reads one task from a parsed value: unknown keys are ignored at every level and `kind` may
// stand anywhere; a missing required key, a wrong type, a negative or fractional number where
// an unsigned or integer one belongs, an unknown `kind` or `status` fail with an English
// reason naming the key.
Result<AutomationTask> read_task(Json value);

// Reads the whole file: one JSON array of tasks and nothing but white space after it; a
// repeated key anywhere fails. The error is an English reason (the caller words its own).
Result<std::vector<AutomationTask>> read_automations(std::string_view text);

// A task in the file's key order, `kind` first in its schedule; `maxRuns`, `error` and
// `durationMs` are left out when absent, `nextRun` and the monthly `day` written as null.
OrderedJson task_json(const AutomationTask& task);
OrderedJson tasks_json(const std::vector<AutomationTask>& tasks);

// The whole file: `tasks_json` pretty-printed (two-space indentation, `"key": value`) and one
// line feed, written without building the document.
std::string automations_file_text(const std::vector<AutomationTask>& tasks);

}  // namespace kavra::background
