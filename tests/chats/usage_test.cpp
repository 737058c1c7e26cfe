/*
 * Saves chats into a store in a temporary directory, has usage_stats read them back, and compares
 * the sums as a total, as rows per UTC day and as rows per model. Times are passed in as plain
 * seconds, so the cases of the first fixture need no clock and can sit near 1970. Two cases pass a
 * hook into the reading of chats to check locking and errors raised on other threads. The last
 * fixture goes through the local_usage command instead, so its messages are dated back from the
 * present.
 */
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <stdexcept>
#include <thread>

#include "chats/chat_store.hpp"
#include "chats/usage.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

namespace kavra::chats {
namespace {

using kavra::test::TempDir;
using kavra::test::write_file;

constexpr std::int64_t day_seconds = 86'400;
constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

// With model left out, the answer is counted under the model of its chat. A usage of nullopt and a
// JSON null are separate inputs, and neither carries counts.
LocalMessage answer(const std::string& id, std::int64_t created_at, std::optional<Json> usage,
                    std::optional<std::string> model = std::nullopt, const std::string& role = "assistant")
{
    LocalMessage message;
    message.id = id;
    message.role = role;
    message.status = "done";
    message.created_at = created_at;
    message.usage = std::move(usage);
    message.model = std::move(model);
    return message;
}

class UsageTest : public ::testing::Test {
protected:
    void save(const std::string& id, const std::string& model, std::vector<LocalMessage> messages)
    {
        LocalChat chat;
        chat.meta.id = id;
        chat.meta.model = model;
        chat.meta.updated_at = 1;
        chat.messages = std::move(messages);
        auto saved = store_->save_chat(std::move(chat), std::nullopt);
        // ASSERT_TRUE returns from this helper alone; the calling test is marked as failed but
        // runs on.
        ASSERT_TRUE(saved) << saved.error().message;
    }
    UsageReport report(std::int64_t now, std::uint32_t days)
    {
        auto got = usage_stats(*store_, now, days);
        EXPECT_TRUE(got) << (got ? "" : got.error().message);
        // A failed report is recorded above and replaced by an empty one, so later checks compare
        // against zeros instead of reading a value that is not there.
        return got ? *got : UsageReport{};
    }

    TempDir home_;
    // Must stay below home_: members are built in order of declaration, and the store opens the
    // directory that home_ creates. Destruction runs the other way round.
    std::shared_ptr<LocalChats> store_ = LocalChats::open(home_.path());
};

TEST_F(UsageTest, CountsAnswersWithUsageFromTheCutoffOn)
{
    const std::int64_t now = 2'000'000'000;
    const std::int64_t cutoff = now - 7 * day_seconds;
    // The cutoff itself is inside the window and one second earlier is outside. Input comes to 1 +
    // 12 = 13, the fraction of 12.7 being dropped, and output stays 2 because -5 adds nothing. Of
    // the five messages at now, two count, and one of those adds no tokens: an answer can raise
    // the count while leaving the sums alone.
    save("c1", "m",
         {
             answer("at-cutoff", cutoff, Json{{"input", 1}, {"output", 2}}),
             answer("before-cutoff", cutoff - 1, Json{{"input", 100}, {"output", 100}}),
             answer("no-usage", now, std::nullopt),
             answer("null-usage", now, Json(nullptr)),
             answer("user", now, Json{{"input", 100}}, std::nullopt, "user"),
             answer("fractions", now, Json{{"input", 12.7}, {"output", -5}, {"cost", 0.25}}),
             answer("number", now, Json(5)),
         });
    auto got = report(now, 7);
    EXPECT_EQ(got.total.key, "");
    EXPECT_EQ(got.total.answers, 3u);
    EXPECT_EQ(got.total.input, 13u);
    EXPECT_EQ(got.total.output, 2u);
    EXPECT_DOUBLE_EQ(got.total.cost, 0.25);
}

TEST_F(UsageTest, HugeCountsSaturate)
{
    // Two overflows in one case: 1e30 does not fit 64 bits, where a plain C++ cast is undefined,
    // and adding max_u64 to an already full sum would wrap round to max_u64 - 1.
    save("c1", "m", {answer("a", 10, Json{{"input", 1e30}}), answer("b", 10, Json{{"input", max_u64}})});
    auto got = report(10, 1);
    EXPECT_EQ(got.total.input, max_u64);
    ASSERT_EQ(got.models.size(), 1u);
    EXPECT_EQ(got.models[0].input, max_u64);
}

TEST_F(UsageTest, RowsByUtcDayAndByModel)
{
    // 86'399 is the last second of 1970-01-01 and 86'400 the first of 1970-01-02, so an error of
    // one second moves an answer to the wrong row.
    save("b", "", {answer("1", 86'399, Json{{"input", 1}, {"output", 1}}, "")});
    save("a", "chat-model",
         {answer("1", 86'400, Json{{"input", 1}, {"output", 1}}, "zeta"),
          answer("2", 86'400, Json{{"input", 5}, {"output", 0}}),
          answer("3", 100, Json{{"input", 1}, {"output", 1}}, "alpha")});
    // A file that cannot be parsed must neither fail the report nor add to it: the total below
    // stays at the four saved answers.
    write_file(home_.path() / "chats" / "broken.jsonl", "{not json");
    auto got = report(2 * day_seconds, 2);
    ASSERT_EQ(got.days.size(), 2u);
    EXPECT_EQ(got.days[0].key, "1970-01-01");
    EXPECT_EQ(got.days[0].answers, 2u);
    EXPECT_EQ(got.days[1].key, "1970-01-02");
    std::vector<std::string> models;
    for (const auto& row : got.models)
        models.push_back(row.key);
    // The model with more tokens comes first: chat-model has 5, from the answer that names no
    // model. The others have 2 each, and the tie is settled by key, with the empty key in front.
    // Day rows run from old to new instead.
    EXPECT_EQ(models, (std::vector<std::string>{"chat-model", "", "alpha", "zeta"}));
    EXPECT_EQ(got.total.answers, 4u);
}

TEST_F(UsageTest, ReportIsWrittenInFieldOrder)
{
    save("a", "m", {answer("1", 0, Json{{"input", 10}, {"output", 5}}), answer("2", 0, Json{{"input", 5}, {"output", 2}})});
    // The comparison is by bytes, so it fixes the order of the fields and the form 0.0 for a cost
    // that no answer gave.
    EXPECT_EQ(serialize_usage_report(report(0, 1)),
              R"({"total":{"key":"","answers":2,"input":15,"output":7,"cost":0.0},)"
              R"("days":[{"key":"1970-01-01","answers":2,"input":15,"output":7,"cost":0.0}],)"
              R"("models":[{"key":"m","answers":2,"input":15,"output":7,"cost":0.0}]})");
    EXPECT_EQ(serialize_usage_report(UsageReport{}),
              R"({"total":{"key":"","answers":0,"input":0,"output":0,"cost":0.0},"days":[],"models":[]})");
}

TEST_F(UsageTest, ManyChatsAddUpInIdOrder)
{
    // Enough chats for the report to share them between threads.
    for (int i = 0; i < 300; ++i)
        save("c" + std::to_string(1000 + i), "m" + std::to_string(i % 3),
             {answer("1", 10 + i, Json{{"input", i}, {"output", 1}, {"cost", 0.1}})});
    // 0.1 has no exact binary form, so the last digits of the cost depend on the order of
    // addition. Equal bytes from two runs need the chats summed in a fixed order, whichever thread
    // finishes first. The ids c1000 to c1299 have equal length, so their text order is also their
    // numeric order.
    auto first = serialize_usage_report(report(100'000, 2));
    EXPECT_EQ(first, serialize_usage_report(report(100'000, 2)));
    auto got = report(100'000, 2);
    EXPECT_EQ(got.total.answers, 300u);
    EXPECT_EQ(got.total.input, 299u * 300u / 2u);
    EXPECT_EQ(got.models.size(), 3u);
}

TEST(UsageDayKeyTest, DaysBecomeCivilDates)
{
    struct Row {
        std::int64_t day;
        std::string key;
    };
    // Covers both sides of the epoch, a leap day in a century year, and the step before year 0,
    // where the year takes a minus sign and the key grows to 11 characters. Year 0 counts as a
    // leap year, hence 0000-02-29.
    const Row rows[] = {
        {0, "1970-01-01"},  {-1, "1969-12-31"},      {11016, "2000-02-29"},
        {20519, "2026-03-07"}, {-719468, "0000-03-01"}, {-719469, "0000-02-29"}, {-719529, "-0001-12-31"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.day);
        EXPECT_EQ(day_key(row.day), row.key);
    }
    // Extreme days have no expected date here; the point is that the arithmetic gets through them
    // and still yields at least the ten characters of YYYY-MM-DD.
    for (std::int64_t day : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                             std::numeric_limits<std::int64_t>::max() / day_seconds}) {
        SCOPED_TRACE(day);
        EXPECT_GE(day_key(day).size(), 10u);
    }
}

TEST_F(UsageTest, LatestTimeGetsADay)
{
    // The answer lies far after now = 0 and is still counted: the window has a lower bound but no
    // upper one.
    save("a", "m", {answer("1", std::numeric_limits<std::int64_t>::max(), Json{{"input", 1}})});
    auto got = report(0, 1);
    ASSERT_EQ(got.days.size(), 1u);
    EXPECT_FALSE(got.days[0].key.empty());
}

TEST_F(UsageTest, StoreIsFreeBetweenChatReads)
{
    save("a", "m", {answer("1", 0, Json{{"input", 1}})});
    save("b", "m", {answer("1", 0, Json{{"input", 1}})});
    std::promise<void> reached;
    std::promise<void> release;
    auto released = release.get_future().share();
    bool first = true;
    // Holds the report at its first chat until release is set. The wait is limited, so a store
    // that stays locked shows up as a failed check rather than a hang.
    auto hook = [&](std::string_view) {
        if (!first)
            return;
        first = false;
        reached.set_value();
        released.wait_for(std::chrono::seconds(30));
    };
    // A future from std::async waits for its task when destroyed. Declared after the promises and
    // the hook, it goes first, so an early return from the test cannot leave the task using dead
    // locals.
    auto reporting = std::async(std::launch::async, [&] { return usage_stats(*store_, 0, 1, hook); });
    ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // An agent's checkpoint of another chat goes through while the report waits.
    auto updated = std::async(std::launch::async, [&] {
        return store_->update_chat("b", [](LocalChat& chat) -> Result<void> {
            chat.meta.title = "checkpoint";
            return {};
        });
    });
    const bool went_through = updated.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Released before the result is checked, so the report can finish even when the update did not
    // get through.
    release.set_value();
    EXPECT_TRUE(went_through);
    auto result = reporting.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->total.answers, 2u);
    EXPECT_TRUE(updated.get());
}

// A chat that cannot be counted fails the report on the caller's thread, whichever thread read
// it; the helper threads never take the process down.
TEST_F(UsageTest, AFailureOnAHelperThreadFailsTheReportOnly)
{
    for (int i = 0; i < 256; ++i)
        save("c" + std::to_string(i), "m", {answer("1", 0, Json{{"input", 1}})});
    const auto caller = std::this_thread::get_id();
    // Throws on helper threads but not on the caller's, so the test passes only if a helper reads
    // at least one of the 256 chats. An exception that left a std::thread function would end the
    // process, so it has to be carried over to the caller.
    auto hook = [caller](std::string_view) {
        if (std::this_thread::get_id() != caller)
            throw std::runtime_error("unreadable chat");
    };
    EXPECT_THROW((void)usage_stats(*store_, 0, 1, hook), std::runtime_error);
    // The store is whole afterwards: a report without the fault counts every chat.
    EXPECT_EQ(report(0, 1).total.answers, 256u);
}

class UsageCommandTest : public ::testing::Test {
protected:
    void save_answers()
    {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        // Half a day off each edge, so the run's own time never moves a message across.
        Json messages = Json::array();
        int n = 0;
        for (double days_ago : {0.5, 1.5, 29.5, 30.5, 364.5, 365.5}) {
            messages.push_back(Json{{"id", "m" + std::to_string(n++)},
                                    {"role", "assistant"},
                                    {"status", "done"},
                                    {"content", ""},
                                    {"model", "m"},
                                    {"createdAt", now - static_cast<std::int64_t>(days_ago * day_seconds)},
                                    {"usage", Json{{"input", 1}}}});
        }
        auto saved = harness_.invoke("local_chat_save", {{"chat", {{"id", "c"}, {"messages", messages}}}});
        ASSERT_TRUE(saved.ok()) << saved.error.value_or("");
    }

    kavra::test::AppHarness harness_;
};

TEST_F(UsageCommandTest, DaysAreNormalisedAndCheckedStrictly)
{
    save_answers();
    struct Row {
        Json args;
        std::uint64_t answers;
    };
    // The answers are 0.5, 1.5, 29.5, 30.5, 364.5 and 365.5 days old. Three counted means a window
    // of 30 days, used when days is absent or null; 0 acts as 1 day and finds one; 1000 is cut to
    // 365 and finds five.
    const Row rows[] = {
        {Json::object(), 3}, {Json{{"days", nullptr}}, 3}, {Json{{"days", 0}}, 1}, {Json{{"days", 1000}}, 5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args.dump());
        auto outcome = harness_.invoke("local_usage", row.args);
        ASSERT_TRUE(outcome.ok()) << outcome.error.value_or("");
        EXPECT_EQ((*outcome.result)["total"]["answers"], row.answers);
        ASSERT_TRUE(outcome.text);
        // The raw text is checked too, since a lookup by key cannot show which field was written
        // first.
        EXPECT_TRUE(outcome.text->starts_with(R"({"total":{"key":"","answers":)")) << *outcome.text;
    }
    // Nothing is rounded or converted: a fraction and a numeric string are refused like a negative
    // number, and 4294967296 is one past the largest 32-bit value.
    for (Json bad : {Json(-1), Json(1.5), Json("7"), Json(4294967296ULL)}) {
        SCOPED_TRACE(bad.dump());
        auto outcome = harness_.invoke("local_usage", Json{{"days", bad}});
        EXPECT_EQ(outcome.error, "аргумент days команды local_usage: нужно целое число от 0 до 4294967295");
    }
}

}  // namespace
}  // namespace kavra::chats
