#include "chats/usage.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "host/app.hpp"
#include "host/dispatcher.hpp"
#include "chats/chat_file_reader.hpp"
#include "chats/chat_store.hpp"
#include "chats/days.hpp"
#include "core/store.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"

namespace kavra::chats {

namespace {

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    return a > max_u64 - b ? max_u64 : a + b;
}

// A JSON number as a token count: fractions dropped, negatives 0, values past the range the
// largest value; anything else 0.
std::uint64_t token_count(const Json* value)
{
    if (!value || !value->is_number())
        return 0;
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    if (value->is_number_integer())
        return 0;  // a signed integer here is negative: non-negative ones read as unsigned
    const double d = value->get<double>();
    if (!(d > 0))
        return 0;
    // 2^64 exactly is the first double past the range.
    if (d >= 18446744073709551616.0)
        return max_u64;
    return static_cast<std::uint64_t>(d);
}

double cost_of(const Json* value)
{
    if (!value || !value->is_number())
        return 0.0;
    return value->get<double>();
}

void add_to(UsageRow& row, std::uint64_t input, std::uint64_t output, double cost)
{
    row.answers = saturating_add(row.answers, 1);
    row.input = saturating_add(row.input, input);
    row.output = saturating_add(row.output, output);
    row.cost += cost;
}

// Floor division of a signed count of seconds into days.
std::int64_t day_of(std::int64_t seconds)
{
    std::int64_t day = seconds / seconds_per_day;
    if (seconds % seconds_per_day < 0)
        --day;
    return day;
}

OrderedJson row_json(const UsageRow& row)
{
    OrderedJson out = OrderedJson::object();
    out["key"] = row.key;
    out["answers"] = row.answers;
    out["input"] = row.input;
    out["output"] = row.output;
    out["cost"] = row.cost;
    return out;
}

}  // namespace

std::string day_key(std::int64_t day)
{
    // Days to a civil date (Howard Hinnant's algorithm), in 128-bit arithmetic so the shift to
    // the 0000-03-01 era cannot overflow for any 64-bit day.
    using Wide = __int128;
    const Wide z = Wide(day) + 719'468;
    const Wide era = (z >= 0 ? z : z - 146'096) / 146'097;
    const Wide doe = z - era * 146'097;
    const Wide yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const Wide doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const Wide mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const Wide y = yoe + era * 400 + (m <= 2 ? 1 : 0);

    // The year has at most 15 digits here, which a long long holds.
    const long long year = static_cast<long long>(y);
    char buffer[48];
    if (year < 0)
        std::snprintf(buffer, sizeof buffer, "-%04lld-%02d-%02d", -year, m, d);
    else
        std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02d", year, m, d);
    return buffer;
}

std::string serialize_usage_row(const UsageRow& row)
{
    return dump_compact(row_json(row));
}

std::string serialize_usage_report(const UsageReport& report)
{
    OrderedJson out = OrderedJson::object();
    out["total"] = row_json(report.total);
    out["days"] = OrderedJson::array();
    for (const auto& row : report.days)
        out["days"].push_back(row_json(row));
    out["models"] = OrderedJson::array();
    for (const auto& row : report.models)
        out["models"].push_back(row_json(row));
    return dump_compact(out);
}

namespace {

// One counted message, as the report adds it up.
struct Counted {
    std::int64_t day = 0;
    std::string model;
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    double cost = 0.0;
};

// The counted messages of one chat file, in file order; none for a chat that is gone or
// unreadable. The bytes are read under a hold of the store lock; parsing them needs no lock,
// since a chat file is only ever replaced whole.
std::vector<Counted> count_chat(LocalChats& store, const std::string& id, std::int64_t cutoff)
{
    std::vector<Counted> counted;
    Result<std::string> bytes = std::string();
    std::optional<LocalMessage> running;
    {
        auto hold = store.hold();
        bytes = read_text_file(store.chat_path(id));
        // A live run's message is newer in its journal than in the chat file.
        running = store.running_message(hold, id);
    }
    if (!bytes)
        return counted;
    auto chat = parse_chat_file(*bytes, id);
    if (!chat)
        return counted;
    if (running) {
        auto same = std::find_if(chat->messages.begin(), chat->messages.end(),
                                 [&](const LocalMessage& m) { return m.id == running->id; });
        if (same != chat->messages.end())
            *same = std::move(*running);
        else
            chat->messages.push_back(std::move(*running));
    }
    for (const auto& message : chat->messages) {
        if (message.role != "assistant" || message.created_at < cutoff || !message.usage || message.usage->is_null())
            continue;
        Counted one;
        if (message.usage->is_object()) {
            auto member = [&](const char* key) -> const Json* {
                auto found = message.usage->find(key);
                return found == message.usage->end() ? nullptr : &*found;
            };
            one.input = token_count(member("input"));
            one.output = token_count(member("output"));
            one.cost = cost_of(member("cost"));
        }
        one.model = message.model && !message.model->empty() ? *message.model : chat->meta.model;
        one.day = day_of(message.created_at);
        counted.push_back(std::move(one));
    }
    return counted;
}

// Parsing dominates a report over thousands of chats, so a few threads share the chats; the
// sums are still made in id order, so a report never depends on the threads' timing.
constexpr unsigned usage_threads = 4;

}  // namespace

Result<UsageReport> usage_stats(LocalChats& store, std::int64_t now_unix, std::uint32_t days,
                                const UsageReadHook& before_read)
{
    const std::int64_t cutoff = now_unix - static_cast<std::int64_t>(days) * seconds_per_day;
    std::vector<std::string> ids;
    {
        auto hold = store.hold();
        auto scanned = store.scan_chats_folder(hold);
        if (!scanned)
            return std::move(scanned).error();
        for (auto& entry : *scanned)
            ids.push_back(entry.first);
    }

    std::vector<std::vector<Counted>> per_chat(ids.size());
    std::atomic<std::size_t> next = 0;
    // An exception must not leave a helper thread (there it would end the process): the first
    // one stops the others and is rethrown here once they are joined, as if one thread had
    // done all the work.
    std::mutex failure_mutex;
    std::exception_ptr failure;
    auto work = [&] {
        try {
            for (std::size_t i = next++; i < ids.size(); i = next++) {
                if (before_read)
                    before_read(ids[i]);
                per_chat[i] = count_chat(store, ids[i], cutoff);
            }
        } catch (...) {
            next = ids.size();
            std::lock_guard held(failure_mutex);
            if (!failure)
                failure = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> helpers;
        const unsigned extra = static_cast<unsigned>(std::min<std::size_t>(usage_threads - 1, ids.size() / 64));
        for (unsigned t = 0; t < extra; ++t)
            helpers.emplace_back(work);
        work();
    }
    if (failure)
        std::rethrow_exception(failure);

    UsageReport report;
    std::map<std::int64_t, UsageRow> by_day;
    std::map<std::string, UsageRow> by_model;  // byte order of the model id
    for (const auto& chat : per_chat) {
        for (const auto& one : chat) {
            add_to(report.total, one.input, one.output, one.cost);
            add_to(by_day[one.day], one.input, one.output, one.cost);
            add_to(by_model[one.model], one.input, one.output, one.cost);
        }
    }

    for (auto& [day, row] : by_day) {
        row.key = day_key(day);
        report.days.push_back(std::move(row));
    }
    for (auto& [model, row] : by_model) {
        row.key = model;
        report.models.push_back(std::move(row));
    }
    // Sums compared in 128 bits: two saturated counts must not wrap into a small sum.
    auto tokens = [](const UsageRow& row) { return static_cast<unsigned __int128>(row.input) + row.output; };
    std::stable_sort(report.models.begin(), report.models.end(),
                     [&tokens](const UsageRow& a, const UsageRow& b) { return tokens(a) > tokens(b); });
    return report;
}

namespace {

asio::awaitable<Result<Json>> local_usage(host::Call& call)
{
    auto days = call.optional_arg<std::uint32_t>("days");
    if (!days)
        co_return std::move(days).error();
    std::uint32_t period = days->value_or(30);
    period = std::clamp<std::uint32_t>(period, 1, 365);

    auto store = call.app().try_state<LocalChats>();
    if (!store)
        host::fatal("chat store not registered");
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t now = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    auto work = [store, now, period]() -> Result<std::string> {
        auto report = usage_stats(*store, now, period);
        if (!report)
            return std::move(report).error();
        return serialize_usage_report(*report);
    };
    auto text = co_await run_blocking_result(call.app().runtime(), work);
    if (!text)
        co_return std::move(text).error();
    co_return host::serialized_result(std::move(*text));
}

}  // namespace

void register_usage_command(host::Dispatcher& dispatcher)
{
    dispatcher.add_async("local_usage", local_usage);
}

}  // namespace kavra::chats
