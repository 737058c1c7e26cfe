#include "background/automations_schedule.hpp"

#include <time.h>

#include <algorithm>
#include <limits>

namespace kavra::background {

namespace {

constexpr std::int64_t seconds_per_day = 86400;

// Search windows: how far ahead each kind looks for a start that exists and lies ahead.
constexpr int hourly_window = 48;
constexpr int daily_window = 370;
constexpr int weekly_window = 54;
constexpr int monthly_window = 25;

std::int64_t floor_div(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Local date-times are handled as "naive seconds": the seconds a UTC clock would show for the
// same calendar date and wall-clock time. Adding days, hours or months to them moves along the
// local calendar and wall clock, never by elapsed time.
std::int64_t naive_seconds(int year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second)
{
    using namespace std::chrono;
    auto days = sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day));
    return std::int64_t(days.time_since_epoch().count()) * seconds_per_day + hour * 3600 + minute * 60 + second;
}

// The UTC offset in force at `instant`, in seconds east; none when the C library cannot
// convert it.
std::optional<long> offset_at(std::int64_t instant)
{
    time_t t = static_cast<time_t>(instant);
    struct tm local {};
    if (!localtime_r(&t, &local))
        return std::nullopt;
    return local.tm_gmtoff;
}

// The instant of a naive local time. Offsets in force a day either side bound every offset
// that can apply in between (zones change at most once in two days); a candidate counts only
// when converting it back gives the same wall-clock time. mktime is no help: it moves a
// skipped time forward instead of refusing it.
std::optional<std::int64_t> resolve_naive(std::int64_t naive)
{
    auto before = offset_at(naive - seconds_per_day);
    auto after = offset_at(naive + seconds_per_day);
    std::optional<std::int64_t> found;
    for (const auto& offset : {before, after}) {
        if (!offset)
            continue;
        std::int64_t candidate = naive - *offset;
        auto back = offset_at(candidate);
        if (back && *back == *offset && (!found || candidate < *found))
            found = candidate;
        if (before == after)
            break;
    }
    return found;
}

struct LocalNow {
    std::int64_t floor_seconds = 0;  // the instant, fraction dropped
    std::int64_t naive = 0;          // its local wall-clock time
    std::int64_t day = 0;            // its local date, days since 1970-01-01
};

std::optional<LocalNow> local_now(std::chrono::system_clock::time_point now)
{
    LocalNow out;
    out.floor_seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    auto offset = offset_at(out.floor_seconds);
    if (!offset)
        return std::nullopt;
    out.naive = out.floor_seconds + *offset;
    out.day = floor_div(out.naive, seconds_per_day);
    return out;
}

// A candidate counts when it exists and lies after `now` (candidates have no fraction, so one
// in the same second as `now` never counts).
std::optional<std::int64_t> accept(std::int64_t naive, const LocalNow& now)
{
    // Offsets differ by less than a day, so a wall-clock time a day or more behind can only
    // lie in the past: no need to ask the time zone.
    if (naive <= now.naive - seconds_per_day)
        return std::nullopt;
    auto instant = resolve_naive(naive);
    if (instant && *instant > now.floor_seconds)
        return instant;
    return std::nullopt;
}

// Monday = 0 … Sunday = 6; 1970-01-01 was a Thursday.
int weekday_of(std::int64_t day)
{
    return static_cast<int>(((day + 3) % 7 + 7) % 7);
}

std::int64_t at_time(std::int64_t day, const HourMinute& time)
{
    return day * seconds_per_day + time.hour * 3600 + time.minute * 60;
}

std::optional<std::int64_t> next_daily(const std::string& text, const LocalNow& now, bool weekdays_only)
{
    auto time = parse_hhmm(text);
    if (!time)
        return std::nullopt;
    for (int i = 0; i <= daily_window; ++i) {
        std::int64_t day = now.day + i;
        if (weekdays_only && weekday_of(day) >= 5)
            continue;
        if (auto found = accept(at_time(day, *time), now))
            return found;
    }
    return std::nullopt;
}

std::optional<std::int64_t> next_weekly_start(const WeeklySchedule& schedule, const HourMinute& time,
                                              const LocalNow& now, int week)
{
    int offset = ((static_cast<int>(schedule.weekday) - 1 - weekday_of(now.day)) % 7 + 7) % 7;
    return accept(at_time(now.day + offset + 7 * week, time), now);
}

std::optional<std::int64_t> next_monthly_start(const MonthlySchedule& schedule, const HourMinute& time,
                                               const LocalNow& now, int months)
{
    using namespace std::chrono;
    year_month_day today{sys_days(days(now.day))};
    year_month target = year_month(today.year(), today.month()) + std::chrono::months(months);
    unsigned last = static_cast<unsigned>(year_month_day_last(target.year(), month_day_last(target.month())).day());
    unsigned day = schedule.day ? std::min(*schedule.day, last) : last;
    std::int64_t date = sys_days(target / std::chrono::day(day)).time_since_epoch().count();
    return accept(at_time(date, time), now);
}

struct NextRun {
    const LocalNow& now;

    std::optional<std::int64_t> operator()(const HourlySchedule& s) const
    {
        if (s.minute >= 60)
            return std::nullopt;
        std::int64_t hour_start = floor_div(now.naive, 3600) * 3600;
        for (int k = 0; k <= hourly_window; ++k) {
            if (auto found = accept(hour_start + std::int64_t(k) * 3600 + s.minute * 60, now))
                return found;
        }
        return std::nullopt;
    }
    std::optional<std::int64_t> operator()(const DailySchedule& s) const { return next_daily(s.time, now, false); }
    std::optional<std::int64_t> operator()(const WeekdaysSchedule& s) const { return next_daily(s.time, now, true); }
    std::optional<std::int64_t> operator()(const WeeklySchedule& s) const
    {
        auto time = parse_hhmm(s.time);
        if (s.weekday < 1 || s.weekday > 7 || !time)
            return std::nullopt;
        for (int w = 0; w <= weekly_window; ++w) {
            if (auto found = next_weekly_start(s, *time, now, w))
                return found;
        }
        return std::nullopt;
    }
    std::optional<std::int64_t> operator()(const MonthlySchedule& s) const
    {
        auto time = parse_hhmm(s.time);
        if ((s.day && (*s.day < 1 || *s.day > 31)) || !time)
            return std::nullopt;
        for (int m = 0; m <= monthly_window; ++m) {
            if (auto found = next_monthly_start(s, *time, now, m))
                return found;
        }
        return std::nullopt;
    }
    std::optional<std::int64_t> operator()(const OnceSchedule& s) const
    {
        auto at = parse_once_at(s.at);
        if (!at)
            return std::nullopt;
        return accept(naive_seconds(at->year, at->month, at->day, at->hour, at->minute, at->second), now);
    }
};

// A run of decimal digits at `pos`, at most `max_digits` long (0: any), its value at most
// `max`; advances `pos`.
std::optional<std::uint64_t> take_number(std::string_view text, std::size_t& pos, std::size_t max_digits,
                                         std::uint64_t max)
{
    std::size_t start = pos;
    std::uint64_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        if (max_digits != 0 && pos - start == max_digits)
            return std::nullopt;
        unsigned digit = static_cast<unsigned>(text[pos] - '0');
        if (value > (max - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
        ++pos;
    }
    if (pos == start)
        return std::nullopt;
    return value;
}

bool take_char(std::string_view text, std::size_t& pos, char c)
{
    if (pos >= text.size() || text[pos] != c)
        return false;
    ++pos;
    return true;
}

// One side of "H:M": an optional "+" and digits that fit 32 bits.
std::optional<std::uint64_t> hhmm_side(std::string_view side)
{
    std::size_t pos = 0;
    take_char(side, pos, '+');
    auto value = take_number(side, pos, 0, std::numeric_limits<std::uint32_t>::max());
    if (!value || pos != side.size())
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<HourMinute> parse_hhmm(std::string_view text)
{
    auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    auto hour = hhmm_side(text.substr(0, colon));
    auto minute = hhmm_side(text.substr(colon + 1));
    if (!hour || !minute || *hour >= 24 || *minute >= 60)
        return std::nullopt;
    return HourMinute{static_cast<unsigned>(*hour), static_cast<unsigned>(*minute)};
}

std::optional<LocalDateTime> parse_once_at(std::string_view text)
{
    std::size_t pos = 0;
    auto year = take_number(text, pos, 4, 9999);
    if (!year || !take_char(text, pos, '-'))
        return std::nullopt;
    auto month = take_number(text, pos, 2, 99);
    if (!month || !take_char(text, pos, '-'))
        return std::nullopt;
    auto day = take_number(text, pos, 2, 99);
    if (!day || !take_char(text, pos, 'T'))
        return std::nullopt;
    auto hour = take_number(text, pos, 2, 99);
    if (!hour || !take_char(text, pos, ':'))
        return std::nullopt;
    auto minute = take_number(text, pos, 2, 99);
    if (!minute)
        return std::nullopt;
    std::uint64_t second = 0;
    if (pos < text.size()) {
        if (!take_char(text, pos, ':'))
            return std::nullopt;
        auto seconds = take_number(text, pos, 2, 99);
        if (!seconds || pos != text.size())
            return std::nullopt;
        second = *seconds;
    }
    using namespace std::chrono;
    year_month_day date{std::chrono::year(static_cast<int>(*year)), std::chrono::month(static_cast<unsigned>(*month)),
                        std::chrono::day(static_cast<unsigned>(*day))};
    if (!date.ok() || *hour > 23 || *minute > 59 || second > 59)
        return std::nullopt;
    return LocalDateTime{static_cast<int>(*year), static_cast<unsigned>(*month), static_cast<unsigned>(*day),
                         static_cast<unsigned>(*hour), static_cast<unsigned>(*minute), static_cast<unsigned>(second)};
}

std::optional<std::int64_t> resolve_local(const LocalDateTime& local)
{
    return resolve_naive(naive_seconds(local.year, local.month, local.day, local.hour, local.minute, local.second));
}

std::optional<std::int64_t> next_run(const Schedule& schedule, std::chrono::system_clock::time_point now)
{
    auto local = local_now(now);
    if (!local)
        return std::nullopt;
    return std::visit(NextRun{*local}, schedule);
}

bool is_due(const AutomationTask& task, std::chrono::system_clock::time_point now)
{
    if (!task.enabled)
        return false;
    if (task.max_runs && task.run_count >= *task.max_runs)
        return false;
    for (const auto& run : task.runs) {
        if (run.status == RunStatus::running)
            return false;
    }
    std::int64_t now_seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    return task.next_run && *task.next_run <= now_seconds;
}

}  // namespace kavra::background
