#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kavra::host {
class Dispatcher;
}

// Usage totals: answers and tokens of the stored assistant messages of a period, in total, per
// UTC day and per model, computed from the chat files on every call.
namespace kavra::chats {

class LocalChats;

struct UsageRow {
    std::string key;  // the day (2026-03-07), the model id, or "" for the total
    std::uint64_t answers = 0;
    std::uint64_t input = 0;   // saturates at the largest value instead of wrapping
    std::uint64_t output = 0;  // the same
    double cost = 0.0;
};

struct UsageReport {
    UsageRow total;
    std::vector<UsageRow> days;    // oldest first
    std::vector<UsageRow> models;  // most tokens first; equal sums by model id
};

// {"key","answers","input","output","cost"} in that order, compact; `cost` is always written as
// a floating-point number (0.0).
std::string serialize_usage_row(const UsageRow& row);
// {"total","days","models"} in that order, compact.
std::string serialize_usage_report(const UsageReport& report);

// "YYYY-MM-DD" of a day counted from 1970-01-01 in the proleptic Gregorian calendar, for any
// 64-bit day number (the year has at least four digits, a minus sign before years below 0).
std::string day_key(std::int64_t day);

// Called with each chat id before its read; tests hold a read there.
using UsageReadHook = std::function<void(std::string_view chat_id)>;

// The report of the assistant messages with a usage value created at or after
// `now_unix - days * 86400`. The folder is listed under one hold of the store lock and each
// chat file is read under a hold of its own, so the store is never held for the whole report; a
// chat that is gone or unreadable by then is left out. A few threads parse the files; the hook
// may be called from any of them. Fails only when the folder cannot be listed (the store's
// text). Blocking: run it on the blocking pool.
Result<UsageReport> usage_stats(LocalChats& store, std::int64_t now_unix, std::uint32_t days,
                                const UsageReadHook& before_read = {});

// Registers local_usage {days}: absent or null 30, 0 taken as 1, above 365 as 365.
void register_usage_command(host::Dispatcher& dispatcher);

}  // namespace kavra::chats
