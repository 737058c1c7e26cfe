#include "background/automation_records.hpp"

#include <limits>
#include <utility>

#include "core/json_string.hpp"
#include "core/text.hpp"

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
Json* field(Json& object, std::string_view key)
{
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Values are read from a document about to be dropped, so their strings are moved out.
Result<std::string> string_of(Json& value, std::string_view key)
{
    if (!value.is_string())
        return wrong_type(key, "a string");
    return std::move(value.get_ref<std::string&>());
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

Result<std::string> required_string(Json& object, std::string_view key)
{
    Json* value = field(object, key);
    if (!value)
        return missing_key(key);
    return string_of(*value, key);
}

Result<std::uint32_t> required_u32(Json& object, std::string_view key)
{
    Json* value = field(object, key);
    if (!value)
        return missing_key(key);
    auto n = unsigned_of(*value, key, std::numeric_limits<std::uint32_t>::max());
    if (!n)
        return std::move(n).error();
    return static_cast<std::uint32_t>(*n);
}

Result<Schedule> read_schedule(Json& value)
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
    if (Json* day = field(value, "day"); day && !day->is_null()) {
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

Result<AutomationRun> read_run(Json& value)
{
    if (!value.is_object())
        return wrong_type("runs", "an array of objects");
    AutomationRun run;
    Json* at = field(value, "at");
    if (!at)
        return missing_key("at");
    auto at_value = signed_of(*at, "at");
    if (!at_value)
        return std::move(at_value).error();
    run.at = *at_value;
    if (Json* chat = field(value, "chatId")) {
        auto text = string_of(*chat, "chatId");
        if (!text)
            return std::move(text).error();
        run.chat_id = std::move(*text);
    }
    Json* status = field(value, "status");
    if (!status)
        return missing_key("status");
    auto status_value = read_status(*status);
    if (!status_value)
        return std::move(status_value).error();
    run.status = *status_value;
    if (Json* error = field(value, "error"); error && !error->is_null()) {
        auto text = string_of(*error, "error");
        if (!text)
            return std::move(text).error();
        run.error = std::move(*text);
    }
    if (Json* duration = field(value, "durationMs"); duration && !duration->is_null()) {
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

// Appends members in order: every key is new, so the look-up of `operator[]` is not needed.
class Members {
public:
    explicit Members(OrderedJson& object, std::size_t count)
        : members_(object.get_ref<OrderedJson::object_t&>())
    {
        members_.reserve(count);
    }
    template<typename V>
    Members& add(const char* key, V&& value)
    {
        members_.emplace_back(key, OrderedJson(std::forward<V>(value)));
        return *this;
    }

private:
    OrderedJson::object_t& members_;
};

OrderedJson run_json(const AutomationRun& run)
{
    OrderedJson out = OrderedJson::object();
    Members members(out, 5);
    members.add("at", run.at).add("chatId", run.chat_id).add("status", run_status_text(run.status));
    if (run.error)
        members.add("error", *run.error);
    if (run.duration_ms)
        members.add("durationMs", *run.duration_ms);
    return out;
}


// The file's text, written straight from the records: the same bytes as dump_pretty of
// `tasks_json` (two-space indentation, members in field order, UTF-8 kept, control characters
// escaped), without building that document first; a store of thousands of runs is saved after
// every change.
class PrettyWriter {
public:
    explicit PrettyWriter(std::string& out)
        : out_(out)
    {
    }

    void tasks(const std::vector<AutomationTask>& tasks)
    {
        if (tasks.empty()) {
            out_ += "[]";
            return;
        }
        out_ += "[\n";
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            indent(1);
            task(tasks[i]);
            out_ += i + 1 < tasks.size() ? ",\n" : "\n";
        }
        out_ += ']';
    }

private:
    void indent(int level) { out_.append(static_cast<std::size_t>(level) * 2, ' '); }

    // Starts a member: a separator after the previous one, the indentation and the key.
    void key(int level, std::string_view name, bool& first)
    {
        out_ += first ? "\n" : ",\n";
        first = false;
        indent(level);
        out_ += '"';
        out_ += name;
        out_ += "\": ";
    }

    void close(int level)
    {
        out_ += '\n';
        indent(level);
        out_ += '}';
    }

    void text(std::string_view value)
    {
        if (!text::is_valid_utf8(value)) {
            // The replacement of broken bytes is the JSON library's own.
            out_ += dump_compact(OrderedJson(std::string(value)));
            return;
        }
        append_json_string(out_, value);
    }

    void number(std::int64_t value) { out_ += std::to_string(value); }
    void number(std::uint64_t value) { out_ += std::to_string(value); }

    void schedule(const Schedule& value, int level)
    {
        bool first = true;
        out_ += '{';
        key(level + 1, "kind", first);
        text(schedule_kind(value));
        if (const auto* s = std::get_if<HourlySchedule>(&value)) {
            key(level + 1, "minute", first);
            number(std::uint64_t(s->minute));
        } else if (const auto* s = std::get_if<DailySchedule>(&value)) {
            key(level + 1, "time", first);
            text(s->time);
        } else if (const auto* s = std::get_if<WeekdaysSchedule>(&value)) {
            key(level + 1, "time", first);
            text(s->time);
        } else if (const auto* s = std::get_if<WeeklySchedule>(&value)) {
            key(level + 1, "weekday", first);
            number(std::uint64_t(s->weekday));
            key(level + 1, "time", first);
            text(s->time);
        } else if (const auto* s = std::get_if<MonthlySchedule>(&value)) {
            key(level + 1, "day", first);
            if (s->day)
                number(std::uint64_t(*s->day));
            else
                out_ += "null";
            key(level + 1, "time", first);
            text(s->time);
        } else if (const auto* s = std::get_if<OnceSchedule>(&value)) {
            key(level + 1, "at", first);
            text(s->at);
        }
        close(level);
    }

    void run(const AutomationRun& value, int level)
    {
        bool first = true;
        out_ += '{';
        key(level + 1, "at", first);
        number(value.at);
        key(level + 1, "chatId", first);
        text(value.chat_id);
        key(level + 1, "status", first);
        text(run_status_text(value.status));
        if (value.error) {
            key(level + 1, "error", first);
            text(*value.error);
        }
        if (value.duration_ms) {
            key(level + 1, "durationMs", first);
            number(*value.duration_ms);
        }
        close(level);
    }

    void task(const AutomationTask& value)
    {
        constexpr int level = 1;
        bool first = true;
        out_ += '{';
        const std::pair<std::string_view, const std::string*> texts[] = {
            {"id", &value.id},       {"title", &value.title},     {"prompt", &value.prompt},
            {"cwd", &value.cwd},     {"providerId", &value.provider_id}, {"model", &value.model},
            {"mode", &value.mode},
        };
        for (const auto& [name, field] : texts) {
            key(level + 1, name, first);
            text(*field);
        }
        key(level + 1, "schedule", first);
        schedule(value.schedule, level + 1);
        key(level + 1, "enabled", first);
        out_ += value.enabled ? "true" : "false";
        if (value.max_runs) {
            key(level + 1, "maxRuns", first);
            number(*value.max_runs);
        }
        key(level + 1, "runs", first);
        if (value.runs.empty()) {
            out_ += "[]";
        } else {
            out_ += "[\n";
            for (std::size_t i = 0; i < value.runs.size(); ++i) {
                indent(level + 2);
                run(value.runs[i], level + 2);
                out_ += i + 1 < value.runs.size() ? ",\n" : "\n";
            }
            indent(level + 1);
            out_ += ']';
        }
        key(level + 1, "nextRun", first);
        if (value.next_run)
            number(*value.next_run);
        else
            out_ += "null";
        key(level + 1, "runCount", first);
        number(value.run_count);
        close(level);
    }

    std::string& out_;
};

}  // namespace

std::string automations_file_text(const std::vector<AutomationTask>& tasks)
{
    std::string out;
    std::size_t runs = 0;
    for (const auto& task : tasks)
        runs += task.runs.size();
    out.reserve(512 * tasks.size() + 160 * runs);
    PrettyWriter(out).tasks(tasks);
    out += '\n';
    return out;
}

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

Result<AutomationTask> read_task(Json value)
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
    if (Json* cwd = field(value, "cwd")) {
        auto read = string_of(*cwd, "cwd");
        if (!read)
            return std::move(read).error();
        task.cwd = std::move(*read);
    }
    Json* schedule = field(value, "schedule");
    if (!schedule)
        return missing_key("schedule");
    auto read_schedule_value = read_schedule(*schedule);
    if (!read_schedule_value)
        return std::move(read_schedule_value).error();
    task.schedule = std::move(*read_schedule_value);
    Json* enabled = field(value, "enabled");
    if (!enabled)
        return missing_key("enabled");
    if (!enabled->is_boolean())
        return wrong_type("enabled", "a boolean");
    task.enabled = enabled->get<bool>();
    if (Json* max = field(value, "maxRuns"); max && !max->is_null()) {
        auto n = unsigned_of(*max, "maxRuns", std::numeric_limits<std::uint64_t>::max());
        if (!n)
            return std::move(n).error();
        task.max_runs = *n;
    }
    if (Json* runs = field(value, "runs")) {
        if (!runs->is_array())
            return wrong_type("runs", "an array");
        task.runs.reserve(runs->size());
        for (auto& item : *runs) {
            auto run = read_run(item);
            if (!run)
                return std::move(run).error();
            task.runs.push_back(std::move(*run));
        }
    }
    if (Json* next = field(value, "nextRun"); next && !next->is_null()) {
        auto n = signed_of(*next, "nextRun");
        if (!n)
            return std::move(n).error();
        task.next_run = *n;
    }
    if (Json* count = field(value, "runCount")) {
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
    for (auto& item : *parsed) {
        auto task = read_task(std::move(item));
        if (!task)
            return std::move(task).error();
        tasks.push_back(std::move(*task));
    }
    return tasks;
}

OrderedJson task_json(const AutomationTask& task)
{
    OrderedJson out = OrderedJson::object();
    Members members(out, 13);
    members.add("id", task.id)
        .add("title", task.title)
        .add("prompt", task.prompt)
        .add("cwd", task.cwd)
        .add("providerId", task.provider_id)
        .add("model", task.model)
        .add("mode", task.mode);
    OrderedJson schedule = OrderedJson::object();
    schedule["kind"] = schedule_kind(task.schedule);
    std::visit(ScheduleWriter{schedule}, task.schedule);
    members.add("schedule", std::move(schedule)).add("enabled", task.enabled);
    if (task.max_runs)
        members.add("maxRuns", *task.max_runs);
    OrderedJson runs = OrderedJson::array();
    runs.get_ref<OrderedJson::array_t&>().reserve(task.runs.size());
    for (const auto& run : task.runs)
        runs.push_back(run_json(run));
    members.add("runs", std::move(runs))
        .add("nextRun", task.next_run ? OrderedJson(*task.next_run) : OrderedJson(nullptr))
        .add("runCount", task.run_count);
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
