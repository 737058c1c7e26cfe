#include "background/automation_records.hpp"

#include <limits>
#include <utility>

namespace kavra::background {

namespace {

Error record_error(std::string reason)
{
    return Error(ErrorCode::corrupt_file, std::move(reason));
}

Error missing_key(std::string_view key)
{
    return record_error("missing field `" + std::string(key) + "`");
}

Error wrong_type(std::string_view key, std::string_view expected)
{
    return record_error("invalid type for `" + std::string(key) + "`: expected " + std::string(expected));
}

// The readers of one field of an object; `object` is known to be an object. A missing key
// gives none, so each caller decides between "required" and its default.
const Json* field(const Json& object, std::string_view key)
{
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

Result<std::string> string_of(const Json& value, std::string_view key)
{
    if (!value.is_string())
        return wrong_type(key, "a string");
    return value.get<std::string>();
}

Result<std::uint64_t> unsigned_of(const Json& value, std::string_view key, std::uint64_t max)
{
    // A fraction (1.0 included) is a float, never an integer; a value built in memory may hold
    // a non-negative number as a signed one.
    std::uint64_t n = 0;
    if (value.is_number_unsigned())
        n = value.get<std::uint64_t>();
    else if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        n = static_cast<std::uint64_t>(value.get<std::int64_t>());
    else
        return wrong_type(key, "an unsigned integer");
    if (n > max)
        return wrong_type(key, "an unsigned integer");
    return n;
}

Result<std::int64_t> signed_of(const Json& value, std::string_view key)
{
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return wrong_type(key, "a 64-bit integer");
        return static_cast<std::int64_t>(n);
    }
    if (!value.is_number_integer())
        return wrong_type(key, "an integer");
    return value.get<std::int64_t>();
}

Result<std::string> required_string(const Json& object, std::string_view key)
{
    const Json* value = field(object, key);
    if (!value)
        return missing_key(key);
    return string_of(*value, key);
}

Result<std::uint32_t> required_u32(const Json& object, std::string_view key)
{
    const Json* value = field(object, key);
    if (!value)
        return missing_key(key);
    auto n = unsigned_of(*value, key, std::numeric_limits<std::uint32_t>::max());
    if (!n)
        return std::move(n).error();
    return static_cast<std::uint32_t>(*n);
}

Result<Schedule> read_schedule(const Json& value)
{
    if (!value.is_object())
        return wrong_type("schedule", "an object");
    auto kind = required_string(value, "kind");
    if (!kind)
        return std::move(kind).error();
    if (*kind == "hourly") {
        auto minute = required_u32(value, "minute");
        if (!minute)
            return std::move(minute).error();
        return Schedule(HourlySchedule{*minute});
    }
    if (*kind == "once") {
        auto at = required_string(value, "at");
        if (!at)
            return std::move(at).error();
        return Schedule(OnceSchedule{std::move(*at)});
    }
    if (*kind != "daily" && *kind != "weekdays" && *kind != "weekly" && *kind != "monthly")
        return record_error("unknown schedule kind `" + *kind + "`");
    auto time = required_string(value, "time");
    if (!time)
        return std::move(time).error();
    if (*kind == "daily")
        return Schedule(DailySchedule{std::move(*time)});
    if (*kind == "weekdays")
        return Schedule(WeekdaysSchedule{std::move(*time)});
    if (*kind == "weekly") {
        auto weekday = required_u32(value, "weekday");
        if (!weekday)
            return std::move(weekday).error();
        return Schedule(WeeklySchedule{*weekday, std::move(*time)});
    }
    MonthlySchedule monthly{std::nullopt, std::move(*time)};
    if (const Json* day = field(value, "day"); day && !day->is_null()) {
        auto n = unsigned_of(*day, "day", std::numeric_limits<std::uint32_t>::max());
        if (!n)
            return std::move(n).error();
        monthly.day = static_cast<std::uint32_t>(*n);
    }
    return Schedule(std::move(monthly));
}

Result<RunStatus> read_status(const Json& value)
{
    if (!value.is_string())
        return wrong_type("status", "a string");
    const auto& text = value.get_ref<const std::string&>();
    for (RunStatus status :
         {RunStatus::running, RunStatus::done, RunStatus::error, RunStatus::stopped, RunStatus::skipped}) {
        if (text == run_status_text(status))
            return status;
    }
    return record_error("unknown run status `" + text + "`");
}

Result<AutomationRun> read_run(const Json& value)
{
    if (!value.is_object())
        return wrong_type("runs", "an array of objects");
    AutomationRun run;
    const Json* at = field(value, "at");
    if (!at)
        return missing_key("at");
    auto at_value = signed_of(*at, "at");
    if (!at_value)
        return std::move(at_value).error();
    run.at = *at_value;
    if (const Json* chat = field(value, "chatId")) {
        auto text = string_of(*chat, "chatId");
        if (!text)
            return std::move(text).error();
        run.chat_id = std::move(*text);
    }
    const Json* status = field(value, "status");
    if (!status)
        return missing_key("status");
    auto status_value = read_status(*status);
    if (!status_value)
        return std::move(status_value).error();
    run.status = *status_value;
    if (const Json* error = field(value, "error"); error && !error->is_null()) {
        auto text = string_of(*error, "error");
        if (!text)
            return std::move(text).error();
        run.error = std::move(*text);
    }
    if (const Json* duration = field(value, "durationMs"); duration && !duration->is_null()) {
        auto n = unsigned_of(*duration, "durationMs", std::numeric_limits<std::uint64_t>::max());
        if (!n)
            return std::move(n).error();
        run.duration_ms = *n;
    }
    return run;
}

struct ScheduleKindOf {
    std::string_view operator()(const HourlySchedule&) const { return "hourly"; }
    std::string_view operator()(const DailySchedule&) const { return "daily"; }
    std::string_view operator()(const WeekdaysSchedule&) const { return "weekdays"; }
    std::string_view operator()(const WeeklySchedule&) const { return "weekly"; }
    std::string_view operator()(const MonthlySchedule&) const { return "monthly"; }
    std::string_view operator()(const OnceSchedule&) const { return "once"; }
};

struct ScheduleWriter {
    OrderedJson& out;

    void operator()(const HourlySchedule& s) const { out["minute"] = s.minute; }
    void operator()(const DailySchedule& s) const { out["time"] = s.time; }
    void operator()(const WeekdaysSchedule& s) const { out["time"] = s.time; }
    void operator()(const WeeklySchedule& s) const
    {
        out["weekday"] = s.weekday;
        out["time"] = s.time;
    }
    void operator()(const MonthlySchedule& s) const
    {
        out["day"] = s.day ? OrderedJson(*s.day) : OrderedJson(nullptr);
        out["time"] = s.time;
    }
    void operator()(const OnceSchedule& s) const { out["at"] = s.at; }
};

OrderedJson run_json(const AutomationRun& run)
{
    OrderedJson out = OrderedJson::object();
    out["at"] = run.at;
    out["chatId"] = run.chat_id;
    out["status"] = run_status_text(run.status);
    if (run.error)
        out["error"] = *run.error;
    if (run.duration_ms)
        out["durationMs"] = *run.duration_ms;
    return out;
}

}  // namespace

std::string_view schedule_kind(const Schedule& schedule)
{
    return std::visit(ScheduleKindOf{}, schedule);
}

std::string_view run_status_text(RunStatus status)
{
    switch (status) {
    case RunStatus::running:
        return "running";
    case RunStatus::done:
        return "done";
    case RunStatus::error:
        return "error";
    case RunStatus::stopped:
        return "stopped";
    case RunStatus::skipped:
        return "skipped";
    }
    return "error";
}

Result<AutomationTask> read_task(const Json& value)
{
    if (!value.is_object())
        return wrong_type("task", "an object");
    AutomationTask task;
    struct Text {
        std::string_view key;
        std::string* target;
    };
    for (const Text& text : {Text{"id", &task.id}, Text{"title", &task.title}, Text{"prompt", &task.prompt},
                             Text{"providerId", &task.provider_id}, Text{"model", &task.model},
                             Text{"mode", &task.mode}}) {
        auto read = required_string(value, text.key);
        if (!read)
            return std::move(read).error();
        *text.target = std::move(*read);
    }
    if (const Json* cwd = field(value, "cwd")) {
        auto read = string_of(*cwd, "cwd");
        if (!read)
            return std::move(read).error();
        task.cwd = std::move(*read);
    }
    const Json* schedule = field(value, "schedule");
    if (!schedule)
        return missing_key("schedule");
    auto read_schedule_value = read_schedule(*schedule);
    if (!read_schedule_value)
        return std::move(read_schedule_value).error();
    task.schedule = std::move(*read_schedule_value);
    const Json* enabled = field(value, "enabled");
    if (!enabled)
        return missing_key("enabled");
    if (!enabled->is_boolean())
        return wrong_type("enabled", "a boolean");
    task.enabled = enabled->get<bool>();
    if (const Json* max = field(value, "maxRuns"); max && !max->is_null()) {
        auto n = unsigned_of(*max, "maxRuns", std::numeric_limits<std::uint64_t>::max());
        if (!n)
            return std::move(n).error();
        task.max_runs = *n;
    }
    if (const Json* runs = field(value, "runs")) {
        if (!runs->is_array())
            return wrong_type("runs", "an array");
        task.runs.reserve(runs->size());
        for (const auto& item : *runs) {
            auto run = read_run(item);
            if (!run)
                return std::move(run).error();
            task.runs.push_back(std::move(*run));
        }
    }
    if (const Json* next = field(value, "nextRun"); next && !next->is_null()) {
        auto n = signed_of(*next, "nextRun");
        if (!n)
            return std::move(n).error();
        task.next_run = *n;
    }
    if (const Json* count = field(value, "runCount")) {
        auto n = unsigned_of(*count, "runCount", std::numeric_limits<std::uint64_t>::max());
        if (!n)
            return std::move(n).error();
        task.run_count = *n;
    }
    return task;
}

Result<std::vector<AutomationTask>> read_automations(std::string_view text)
{
    JsonReadOptions options;
    options.duplicates = DuplicateKeys::refuse;
    auto parsed = parse_json(text, options);
    if (!parsed)
        return record_error(parsed.error().detail.empty() ? parsed.error().message : parsed.error().detail);
    if (!parsed->is_array())
        return record_error("the top level is not an array");
    std::vector<AutomationTask> tasks;
    tasks.reserve(parsed->size());
    for (const auto& item : *parsed) {
        auto task = read_task(item);
        if (!task)
            return std::move(task).error();
        tasks.push_back(std::move(*task));
    }
    return tasks;
}

OrderedJson task_json(const AutomationTask& task)
{
    OrderedJson out = OrderedJson::object();
    out["id"] = task.id;
    out["title"] = task.title;
    out["prompt"] = task.prompt;
    out["cwd"] = task.cwd;
    out["providerId"] = task.provider_id;
    out["model"] = task.model;
    out["mode"] = task.mode;
    OrderedJson schedule = OrderedJson::object();
    schedule["kind"] = schedule_kind(task.schedule);
    std::visit(ScheduleWriter{schedule}, task.schedule);
    out["schedule"] = std::move(schedule);
    out["enabled"] = task.enabled;
    if (task.max_runs)
        out["maxRuns"] = *task.max_runs;
    OrderedJson runs = OrderedJson::array();
    for (const auto& run : task.runs)
        runs.push_back(run_json(run));
    out["runs"] = std::move(runs);
    out["nextRun"] = task.next_run ? OrderedJson(*task.next_run) : OrderedJson(nullptr);
    out["runCount"] = task.run_count;
    return out;
}

OrderedJson tasks_json(const std::vector<AutomationTask>& tasks)
{
    OrderedJson out = OrderedJson::array();
    for (const auto& task : tasks)
        out.push_back(task_json(task));
    return out;
}

}  // namespace kavra::background
