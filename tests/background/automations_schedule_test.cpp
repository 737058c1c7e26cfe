/*
 * Checks the schedule arithmetic as plain functions, without the app or its store: the next start
 * after a given moment, the parsing of clock times and one-off dates, and the decision whether a
 * task is due. Expected moments come from the C library through berlin(), or from utc() around the
 * clock changes, where a Berlin time can be missing or occur twice. The current time is passed in
 * as a value, so no test here depends on the real clock.
 */
#include <gtest/gtest.h>

#include "automations_fixture.hpp"
#include "background/automations_schedule.hpp"

namespace kavra::test {
namespace {

using namespace background;
using std::chrono::milliseconds;

TEST(ScheduleTest, NextRunInBerlinTime)
{
    // One question to next_run. An empty next means that there is no start: the one-off date has
    // passed or never exists, or the schedule's numbers are out of range.
    struct Row {
        const char* name;
        Schedule schedule;
        std::chrono::system_clock::time_point now;
        std::optional<std::int64_t> next;
    };
    // Around the clock changes the UTC values read as follows. On 30 March 02:30 is missing, so
    // after 01:45 the hourly run comes at 03:30 summer time, 01:30 UTC, and the daily 02:30 run
    // waits for the 31st. On 26 October 02:30 occurs twice: the daily run takes the first, 00:30
    // UTC, and the hourly run, asked at 02:45 summer time, passes over the second and comes at
    // 03:30 winter time, 02:30 UTC.
    const Row rows[] = {
        {"hourly at the minute itself", HourlySchedule{30}, at_unix(berlin(2025, 1, 10, 10, 30)),
         berlin(2025, 1, 10, 11, 30)},
        {"hourly a second before", HourlySchedule{30}, at_unix(berlin(2025, 1, 10, 10, 29, 59)),
         berlin(2025, 1, 10, 10, 30)},
        {"hourly a fraction after the minute", HourlySchedule{30},
         at_unix(berlin(2025, 1, 10, 10, 30)) + milliseconds(1), berlin(2025, 1, 10, 11, 30)},
        {"hourly across the skipped hour", HourlySchedule{30}, at_unix(berlin(2025, 3, 30, 1, 45)),
         utc(2025, 3, 30, 1, 30)},
        {"hourly in the repeated hour", HourlySchedule{30}, at_unix(utc(2025, 10, 26, 0, 45)),
         utc(2025, 10, 26, 2, 30)},
        {"daily in the skipped hour", DailySchedule{"02:30"}, at_unix(berlin(2025, 3, 29, 10, 0)),
         utc(2025, 3, 31, 0, 30)},
        {"daily in the repeated hour", DailySchedule{"02:30"}, at_unix(berlin(2025, 10, 25, 10, 0)),
         utc(2025, 10, 26, 0, 30)},
        {"weekly the same Monday", WeeklySchedule{1, "09:00"}, at_unix(berlin(2025, 1, 6, 8, 0)),
         berlin(2025, 1, 6, 9, 0)},
        {"weekly after that Monday's time", WeeklySchedule{1, "09:00"}, at_unix(berlin(2025, 1, 6, 9, 30)),
         berlin(2025, 1, 13, 9, 0)},
        {"weekdays from a Friday", WeekdaysSchedule{"09:00"}, at_unix(berlin(2025, 1, 10, 10, 0)),
         berlin(2025, 1, 13, 9, 0)},
        {"monthly 31 into February", MonthlySchedule{31, "09:00"}, at_unix(berlin(2025, 1, 31, 10, 0)),
         berlin(2025, 2, 28, 9, 0)},
        {"monthly 31 into a leap February", MonthlySchedule{31, "09:00"}, at_unix(berlin(2024, 1, 31, 10, 0)),
         berlin(2024, 2, 29, 9, 0)},
        {"monthly without a day", MonthlySchedule{std::nullopt, "09:00"}, at_unix(berlin(2025, 4, 5, 12, 0)),
         berlin(2025, 4, 30, 9, 0)},
        {"once with seconds", OnceSchedule{"2025-06-01T09:00:30"}, at_unix(berlin(2025, 5, 1, 12, 0)),
         berlin(2025, 6, 1, 9, 0, 30)},
        {"once past", OnceSchedule{"2025-04-01T09:00"}, at_unix(berlin(2025, 5, 1, 12, 0)), std::nullopt},
        {"once in the skipped hour", OnceSchedule{"2025-03-30T02:30"}, at_unix(berlin(2025, 3, 1, 12, 0)),
         std::nullopt},
        {"hourly minute 60", HourlySchedule{60}, at_unix(berlin(2025, 1, 10, 10, 0)), std::nullopt},
        {"daily 24:00", DailySchedule{"24:00"}, at_unix(berlin(2025, 1, 10, 10, 0)), std::nullopt},
        {"weekly 0", WeeklySchedule{0, "09:00"}, at_unix(berlin(2025, 1, 10, 10, 0)), std::nullopt},
        {"weekly 8", WeeklySchedule{8, "09:00"}, at_unix(berlin(2025, 1, 10, 10, 0)), std::nullopt},
        {"monthly 0", MonthlySchedule{0, "09:00"}, at_unix(berlin(2025, 1, 10, 10, 0)), std::nullopt},
        {"monthly 32", MonthlySchedule{32, "09:00"}, at_unix(berlin(2025, 1, 10, 10, 0)), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The result lies strictly after now: asked at 10:30:00 exactly, minute 30 gives 11:30. A
        // task planned again in its due second therefore does not get the same moment twice.
        EXPECT_EQ(next_run(row.schedule, row.now), row.next);
    }
}

TEST(ScheduleTest, ParsesHoursAndMinutesStrictly)
{
    struct Row {
        const char* text;
        std::optional<std::pair<unsigned, unsigned>> parsed;
    };
    // Single digits and a leading plus are accepted; seconds, a leading space and a negative
    // minute are not. 4294967296 is 2 to the power of 32, which would wrap to hour 0 in 32 bits
    // and must be refused instead.
    const Row rows[] = {
        {"9:05", std::pair{9u, 5u}},   {"09:5", std::pair{9u, 5u}}, {"+9:05", std::pair{9u, 5u}},
        {"23:59", std::pair{23u, 59u}}, {"24:00", std::nullopt},    {"12:30:00", std::nullopt},
        {"9", std::nullopt},            {" 9:00", std::nullopt},    {"9:-1", std::nullopt},
        {"9:60", std::nullopt},         {":30", std::nullopt},      {"4294967296:00", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto parsed = parse_hhmm(row.text);
        // An assertion, so that both sides are known to hold a value, or both none, before they
        // are dereferenced.
        ASSERT_EQ(parsed.has_value(), row.parsed.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->hour, row.parsed->first);
            EXPECT_EQ(parsed->minute, row.parsed->second);
        }
    }
}

TEST(ScheduleTest, OnceTakesBothFormatsAndNothingElse)
{
    // Without seconds in the text, the second is 0.
    EXPECT_EQ(parse_once_at("2025-06-01T09:00"), (LocalDateTime{2025, 6, 1, 9, 0, 0}));
    EXPECT_EQ(parse_once_at("2025-06-01T09:00:30"), (LocalDateTime{2025, 6, 1, 9, 0, 30}));
    // Refused are impossible dates, a space in place of the T, a zone suffix, hour 24 and a date
    // without a time.
    for (const char* text : {"2025-13-01T09:00", "2025-02-30T09:00", "2025-06-01 09:00", "2025-06-01T09:00Z",
                             "2025-06-01T24:00", "2025-06-01", ""}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_once_at(text));
    }
}

TEST(ScheduleTest, DueOnlyWhenEnabledBelowTheLimitAndIdle)
{
    auto now = at_unix(berlin(2025, 1, 10, 10, 0));
    AutomationTask base = stored_task();
    // Nine days overdue and still due: a start has no latest time after which it lapses. The cases
    // below each change a copy of this task.
    base.next_run = berlin(2025, 1, 1, 9, 0);
    EXPECT_TRUE(is_due(base, now));

    AutomationTask running = base;
    running.runs.push_back(AutomationRun{0, "c", RunStatus::running, std::nullopt, std::nullopt});
    // As overdue as it can be, so the running entry alone must hold the task back.
    running.next_run = 0;
    EXPECT_FALSE(is_due(running, now));

    AutomationTask at_limit = base;
    at_limit.max_runs = 2;
    at_limit.run_count = 2;
    EXPECT_FALSE(is_due(at_limit, now));

    AutomationTask later = base;
    // One second ahead is not due; the exact second, set next, is.
    later.next_run = berlin(2025, 1, 10, 10, 0, 1);
    EXPECT_FALSE(is_due(later, now));
    later.next_run = berlin(2025, 1, 10, 10, 0);
    EXPECT_TRUE(is_due(later, now));

    AutomationTask disabled = base;
    disabled.enabled = false;
    EXPECT_FALSE(is_due(disabled, now));
    AutomationTask unplanned = base;
    unplanned.next_run.reset();
    EXPECT_FALSE(is_due(unplanned, now));
}

}  // namespace
}  // namespace kavra::test
