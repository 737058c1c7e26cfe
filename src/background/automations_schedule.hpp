#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "background/automation_records.hpp"

// Schedule arithmetic in the computer's local time zone, through the C library (TZ and the
// system's zone files): every schedule time is a wall-clock time, every result an instant.
// Pure functions; callers hold the automations lock where they touch a task.
namespace kavra::background {

struct HourMinute {
    unsigned hour = 0;
    unsigned minute = 0;
};

// A calendar date and a time of day with whole seconds, without an offset.
struct LocalDateTime {
    int year = 1970;
    unsigned month = 1;  // 1–12
    unsigned day = 1;    // 1–31
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;

    friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

// "H:M": each side one optional "+" and decimal digits (fitting 32 bits); hour below 24,
// minute below 60. Anything else (spaces, signs "-", a second colon) gives none.
std::optional<HourMinute> parse_hhmm(std::string_view text);

// "%Y-%m-%dT%H:%M" or "%Y-%m-%dT%H:%M:%S", the whole text, a real calendar date.
std::optional<LocalDateTime> parse_once_at(std::string_view text);

// The instant of a local date-time: none when the wall clock skips it, the earlier of two
// when it passes it twice.
std::optional<std::int64_t> resolve_local(const LocalDateTime& local);

// The first start of `schedule` strictly later than `now`, in Unix seconds; none when the
// schedule is unusable or has no start within its search window.
std::optional<std::int64_t> next_run(const Schedule& schedule, std::chrono::system_clock::time_point now);

// Enabled, below its limit, no run "running", and `nextRun` set and not later than `now`.
bool is_due(const AutomationTask& task, std::chrono::system_clock::time_point now);

}  // namespace kavra::background
