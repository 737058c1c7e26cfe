/*
 * Converts automation tasks, with their schedules and past runs, between records in memory and
 * JSON. On the way in, text is parsed as a whole and each array item goes through read_task, which
 * passes the nested parts to read_schedule and read_run; the first error ends the entire read. On
 * the way out, one set of write templates drives either TreeOut or PrettyOut through the same
 * calls, so both forms have the same members in the same order. The writers expect each key to be
 * followed by exactly one value, and each begin to be matched by its end. Key names are spelled
 * separately in readers and writers, so a change to one needs the same change in the other.
 */
#include "background/automation_records.hpp"

#include <limits>
#include <utility>

#include "core/json_string.hpp"
#include "core/text.hpp"

namespace kavra::background {

namespace {

// Every failure the readers return carries this one code, so callers can tell them apart only by
// the text.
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
    // The pointer leads into `object` and lasts only while that is left unchanged. A key present
    // with null is still found, so readers that accept null test for it themselves.
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Values are read from a document about to be dropped, so their strings are moved out.
Result<std::string> string_of(Json& value, std::string_view key)
{
    if (!value.is_string())
        return wrong_type(key, "a string");
    // Leaves the string inside the document moved from, so a key's text can be taken only once.
    return std::move(value.get_ref<std::string&>());
}

// `max` itself is allowed: with the 32-bit limit 4294967295 passes and 4294967296 is refused. A
// number out of range gives the same message as a wrong type.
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
    // The JSON library holds parsed non-negative integers as unsigned, so an ordinary timestamp
    // arrives through this branch. 9223372036854775808 is refused here instead of turning negative
    // in the cast.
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
    // The cast loses nothing, as unsigned_of has already refused larger numbers.
    return static_cast<std::uint32_t>(*n);
}

// Reads `kind` first, since it decides which other keys are required. Only presence and type are
// checked, not meaning: a minute of 75 is read as it stands, and the time stays plain text.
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
    // Unknown kinds are refused before `time` is read, so the error names the kind and not a
    // missing field. It also means that whatever passes the three tests below can only be monthly.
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
    // A missing or null day both leave `day` unset, which matches the null that write_schedule
    // puts out for it.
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
    // Compares against run_status_text, so the names are spelled in one place. A new status has to
    // be added to this list as well as to that switch, or files containing it will not load.
    for (RunStatus status :
         {RunStatus::running, RunStatus::done, RunStatus::error, RunStatus::stopped, RunStatus::skipped}) {
        if (text == run_status_text(status))
            return status;
    }
    return record_error("unknown run status `" + text + "`");
}

// `at` and `status` are required. The other keys may be absent, but null is accepted only for
// `error` and `durationMs`; a null `chatId` is a type error.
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

// std::visit needs an overload for each alternative, so a new schedule type does not compile until
// it is named here.
struct ScheduleKindOf {
    std::string_view operator()(const HourlySchedule&) const { return "hourly"; }
    std::string_view operator()(const DailySchedule&) const { return "daily"; }
    std::string_view operator()(const WeekdaysSchedule&) const { return "weekdays"; }
    std::string_view operator()(const WeeklySchedule&) const { return "weekly"; }
    std::string_view operator()(const MonthlySchedule&) const { return "monthly"; }
    std::string_view operator()(const OnceSchedule&) const { return "once"; }
};

// The one description of a record's fields and their order, written through `Out`: a tree
// for the commands' answers, or the file's text straight from the records (a store of
// thousands of runs is saved after every change, so the file is not built as a tree first).
template<typename Out>
void write_schedule(Out& out, const Schedule& value)
{
    out.begin_object();
    out.key("kind");
    out.text(schedule_kind(value));
    // Unlike the visitor, this chain is not checked for completeness by the compiler: a schedule
    // type without a branch would be written with its kind alone.
    if (const auto* s = std::get_if<HourlySchedule>(&value)) {
        out.key("minute");
        out.number(s->minute);
    } else if (const auto* s = std::get_if<DailySchedule>(&value)) {
        out.key("time");
        out.text(s->time);
    } else if (const auto* s = std::get_if<WeekdaysSchedule>(&value)) {
        out.key("time");
        out.text(s->time);
    } else if (const auto* s = std::get_if<WeeklySchedule>(&value)) {
        out.key("weekday");
        out.number(s->weekday);
        out.key("time");
        out.text(s->time);
    } else if (const auto* s = std::get_if<MonthlySchedule>(&value)) {
        out.key("day");
        if (s->day)
            out.number(*s->day);
        else
            out.null();
        out.key("time");
        out.text(s->time);
    } else if (const auto* s = std::get_if<OnceSchedule>(&value)) {
        out.key("at");
        out.text(s->at);
    }
    out.end_object();
}

// An unset error or duration is left out altogether, while the chat id is written even when empty.
// read_run accepts both forms.
template<typename Out>
void write_run(Out& out, const AutomationRun& run)
{
    out.begin_object();
    out.key("at");
    out.number(run.at);
    out.key("chatId");
    out.text(run.chat_id);
    out.key("status");
    out.text(run_status_text(run.status));
    if (run.error) {
        out.key("error");
        out.text(*run.error);
    }
    if (run.duration_ms) {
        out.key("durationMs");
        out.number(*run.duration_ms);
    }
    out.end_object();
}

template<typename Out>
void write_task(Out& out, const AutomationTask& task)
{
    out.begin_object();
    // The order of this table is the order of the members in the output. It holds pointers, so
    // long prompts are not copied on each save.
    const std::pair<std::string_view, const std::string*> texts[] = {
        {"id", &task.id},   {"title", &task.title},             {"prompt", &task.prompt}, {"cwd", &task.cwd},
        {"providerId", &task.provider_id}, {"model", &task.model}, {"mode", &task.mode},
    };
    for (const auto& [name, field] : texts) {
        out.key(name);
        out.text(*field);
    }
    out.key("schedule");
    write_schedule(out, task.schedule);
    out.key("enabled");
    out.boolean(task.enabled);
    // An unset limit is left out, while an unset `nextRun` below is written as null. read_task
    // takes either form as unset.
    if (task.max_runs) {
        out.key("maxRuns");
        out.number(*task.max_runs);
    }
    out.key("runs");
    out.begin_array();
    for (const AutomationRun& run : task.runs)
        write_run(out, run);
    out.end_array();
    out.key("nextRun");
    if (task.next_run)
        out.number(*task.next_run);
    else
        out.null();
    out.key("runCount");
    out.number(task.run_count);
    out.end_object();
}

// Builds the record as a JSON value, members appended in order (every key is new, so the
// look-up of `operator[]` is not needed).
class TreeOut {
public:
    // Moves the tree out, so it is to be called once, after the last container has been closed.
    OrderedJson take() { return std::move(root_); }

    void begin_object() { open(OrderedJson::object()); }
    void begin_array() { open(OrderedJson::array()); }
    // Drops only the pointer; the finished container already sits inside its parent.
    void end_object() { open_.pop_back(); }
    void end_array() { open_.pop_back(); }
    // Keeps a view and not a copy, so the name must live until its value is placed. The writers
    // pass string literals, which do.
    void key(std::string_view name) { key_ = name; }
    void text(std::string_view value) { place(OrderedJson(std::string(value))); }
    template<typename Number>
    void number(Number value)
    {
        place(OrderedJson(value));
    }
    void boolean(bool value) { place(OrderedJson(value)); }
    void null() { place(OrderedJson(nullptr)); }

private:
    // Stores a value where the writer stands: as the root when nothing is open, at the end of an
    // open array, or in an open object under the last key. The result refers to the stored value,
    // because open() needs the address inside the tree and not that of the argument.
    OrderedJson& place(OrderedJson value)
    {
        if (open_.empty()) {
            root_ = std::move(value);
            return root_;
        }
        OrderedJson& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return parent.back();
        }
        auto& members = parent.get_ref<OrderedJson::object_t&>();
        // The library's ordered object is a vector of pairs, so this appends without a search. A
        // key written twice would therefore give two members.
        members.emplace_back(std::string(key_), std::move(value));
        return members.back().second;
    }
    void open(OrderedJson empty) { open_.push_back(&place(std::move(empty))); }

    OrderedJson root_;
    // The containers still open, innermost last; only the innermost one grows, so the
    // pointers to the outer ones stay valid.
    std::vector<OrderedJson*> open_;
    std::string_view key_;
};

// Writes the same bytes as dump_pretty of the tree (two-space indentation, `"key": value`,
// UTF-8 kept, control characters escaped, "[]" and "{}" when empty).
class PrettyOut {
public:
    explicit PrettyOut(std::string& out)
        : out_(out)
    {
    }

    void begin_object() { open('{'); }
    void begin_array() { open('['); }
    void end_object() { close('}'); }
    void end_array() { close(']'); }
    void key(std::string_view name)
    {
        // The separator and indentation of a member go before its key; `keyed_` then tells the
        // value that follows to add none. The name is written without escaping, so it must contain
        // no quotes, backslashes or control characters.
        next();
        out_ += '"';
        out_ += name;
        out_ += "\": ";
        keyed_ = true;
    }
    void text(std::string_view value)
    {
        value_start();
        if (!text::is_valid_utf8(value)) {
            // The replacement of broken bytes is the JSON library's own.
            out_ += dump_compact(OrderedJson(std::string(value)));
            return;
        }
        append_json_string(out_, value);
    }
    template<typename Number>
    void number(Number value)
    {
        value_start();
        // Suited to the integers the writers pass. A floating-point value would come out with six
        // decimals, unlike the library's form.
        out_ += std::to_string(value);
    }
    void boolean(bool value)
    {
        value_start();
        out_ += value ? "true" : "false";
    }
    void null()
    {
        value_start();
        out_ += "null";
    }

private:
    // Before a value: in an array, its separator and indentation; after a key, nothing.
    void value_start()
    {
        if (keyed_) {
            keyed_ = false;
            return;
        }
        // With no container open this is the top-level value, which has no separator or
        // indentation.
        if (!first_.empty())
            next();
    }
    void next()
    {
        // In the outermost array the first item is preceded by a line break and two spaces, the
        // second by a comma, a line break and two spaces. The flag must be cleared here, or the
        // commas would be missing.
        out_ += first_.back() ? "\n" : ",\n";
        first_.back() = false;
        out_.append(first_.size() * 2, ' ');
    }
    void open(char bracket)
    {
        // Must come before the push: the separator belongs to the container outside, and the new
        // level would add two spaces too many.
        value_start();
        out_ += bracket;
        first_.push_back(true);
    }
    void close(char bracket)
    {
        const bool empty = first_.back();
        // Popped before the indentation is written, so the closing bracket lines up with the line
        // that opened it. An empty container skips the line break and closes directly after its
        // opening bracket.
        first_.pop_back();
        if (!empty) {
            out_ += '\n';
            out_.append(first_.size() * 2, ' ');
        }
        out_ += bracket;
    }

    // The caller's string, which must outlive the writer; text already in it is kept and added to.
    std::string& out_;
    std::vector<bool> first_;  // per open container: nothing written in it yet
    // True between a key and its value.
    bool keyed_ = false;
};

}  // namespace

std::string automations_file_text(const std::vector<AutomationTask>& tasks)
{
    std::string out;
    std::size_t runs = 0;
    for (const auto& task : tasks)
        runs += task.runs.size();
    // A rough guess that saves repeated growth, not a limit: 2 tasks with 10 runs between them
    // reserve 1024 + 1600 = 2624 bytes, and longer text still fits.
    out.reserve(512 * tasks.size() + 160 * runs);
    PrettyOut pretty(out);
    pretty.begin_array();
    for (const AutomationTask& task : tasks)
        write_task(pretty, task);
    pretty.end_array();
    // The file ends with a line break that is not part of the JSON value, so an empty list gives
    // "[]" and a newline.
    out += '\n';
    return out;
}

std::string_view schedule_kind(const Schedule& schedule)
{
    return std::visit(ScheduleKindOf{}, schedule);
}

std::string_view run_status_text(RunStatus status)
{
    // Without a default case, compilers can warn when a new status is not handled. The return
    // after the switch serves only values outside the named ones.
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

// Takes the value as its own because strings are moved out of it. Keys not looked up here are
// ignored, so they are gone from the file after the next save.
Result<AutomationTask> read_task(Json value)
{
    if (!value.is_object())
        return wrong_type("task", "an object");
    AutomationTask task;
    struct Text {
        std::string_view key;
        std::string* target;
    };
    // These six must be present, though they may be empty. They are checked in this order, so with
    // several missing the error names the first.
    for (const Text& text : {Text{"id", &task.id}, Text{"title", &task.title}, Text{"prompt", &task.prompt},
                             Text{"providerId", &task.provider_id}, Text{"model", &task.model},
                             Text{"mode", &task.mode}}) {
        auto read = required_string(value, text.key);
        if (!read)
            return std::move(read).error();
        *text.target = std::move(*read);
    }
    // May be absent, in which case the record's default stays; null is refused.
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
            // One unreadable run fails the whole task; it is not skipped, so history is not
            // dropped silently.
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
    // Read as stored and not compared with the number of runs in the list. When absent, the
    // record's default stays.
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
    // A repeated key makes the file an error, where otherwise one of its two values would be lost
    // unnoticed.
    options.duplicates = DuplicateKeys::refuse;
    auto parsed = parse_json(text, options);
    // Prefers the parser's detail and falls back to its message, so the reason is not left blank
    // when there is no detail.
    if (!parsed)
        return record_error(parsed.error().detail.empty() ? parsed.error().message : parsed.error().detail);
    if (!parsed->is_array())
        return record_error("the top level is not an array");
    std::vector<AutomationTask> tasks;
    tasks.reserve(parsed->size());
    for (auto& item : *parsed) {
        // All or nothing: a bad item discards the tasks already read, so a caller never gets a
        // partial list that a later save could write over the full one.
        auto task = read_task(std::move(item));
        if (!task)
            return std::move(task).error();
        tasks.push_back(std::move(*task));
    }
    return tasks;
}

OrderedJson task_json(const AutomationTask& task)
{
    TreeOut tree;
    write_task(tree, task);
    return tree.take();
}

// The array opened first becomes the root, and each task is then placed inside it; with no tasks
// the result is an empty array, not null.
OrderedJson tasks_json(const std::vector<AutomationTask>& tasks)
{
    TreeOut tree;
    tree.begin_array();
    for (const AutomationTask& task : tasks)
        write_task(tree, task);
    tree.end_array();
    return tree.take();
}

}  // namespace kavra::background
