/*
 * Exercises the automations list on disk from both ends: text goes in through `load` or
 * `read_automations`, and what `save` or `close_interrupted_runs` writes is read back and
 * compared. Direct tests build an `Automations` over a path in a temporary folder, take its lock,
 * and pass that guard to `record` and `save`. Bad input has three outcomes here: damaged text is
 * renamed aside and the list starts empty, a failed rename blocks writing, and an unreadable path
 * makes the commands return the read error. The last two tests go through the app harness, so
 * commands and scheduler passes meet the same failures.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <limits>

#include "automations_fixture.hpp"
#include "background/automations_commands.hpp"
#include "background/automations_scheduler.hpp"
#include "background/automations_store.hpp"
#include "core/store.hpp"
#include "support/temp_dir.hpp"

namespace kavra::test {
namespace {

namespace fs = std::filesystem;
using background::Automations;
using background::RunStatus;

// The order of keys matters: the first test expects the saved file to repeat it exactly, so a
// reordered literal fails there. `day` is null on purpose, as a monthly schedule keeps that key
// even without a value.
const char* const written_task =
    R"([{"id":"t1","title":"Отчёт","prompt":"Собери отчёт","cwd":"","providerId":"p","model":"m","mode":"default",)"
    R"("schedule":{"kind":"monthly","day":null,"time":"09:00"},"enabled":true,)"
    R"("runs":[{"at":1000,"chatId":"c1","status":"done","durationMs":5000}],"nextRun":null,"runCount":1}])";

// A valid task with the keys of `extra` added or replaced (null removes one).
std::string task_text(const Json& extra = Json::object())
{
    // Because null means removal here, this helper cannot produce a key whose value is null; a
    // test that needs one, such as `maxRuns` null, has to spell out its JSON by hand.
    Json task = Json::parse(written_task)[0];
    for (auto& [key, value] : extra.items()) {
        if (value.is_null())
            task.erase(key);
        else
            task[key] = value;
    }
    return dump_compact(Json::array({task}));
}

TEST(AutomationsStoreTest, WritesTheFileInItsKeyOrder)
{
    // The store starts from an empty loaded value, so nothing is read from disk and the file
    // exists only once `save` has written it.
    TempDir home;
    Automations store(home / "automations.json", {});
    {
        auto held = store.lock();
        auto tasks = background::read_automations(written_task);
        ASSERT_TRUE(tasks);
        store.record(held).tasks = *tasks;
        ASSERT_TRUE(store.save(held));
    }
    // Parsing with order kept and printing again turns the one-line literal into the expected
    // layout, so the comparison covers key order, indentation and the closing newline together.
    auto expected = parse_ordered_json(written_task);
    ASSERT_TRUE(expected);
    EXPECT_EQ(read_file(home / "automations.json"), dump_pretty(*expected) + "\n");
}

TEST(AutomationsStoreTest, TheFileTextIsThePrettyDocumentForEveryShape)
{
    using namespace background;
    std::vector<AutomationTask> tasks;
    // Several values are not real times (`"x"` with its quotes, an empty string): the writer has
    // to print and escape whatever it holds, and validity is not its concern.
    const std::vector<Schedule> schedules = {
        HourlySchedule{75},      DailySchedule{"9:05"},      WeekdaysSchedule{"\"x\""}, WeeklySchedule{7, "23:59"},
        MonthlySchedule{31, ""}, MonthlySchedule{{}, "1:1"}, OnceSchedule{"2025-06-01T09:00:30"},
    };
    // The index drives which optional fields are present. Tasks 0, 3 and 6 get the largest
    // `max_runs`, even ones get the lowest `next_run`, and task i gets i runs, so task 0 covers an
    // empty run list and task 6 has six.
    for (std::size_t i = 0; i < schedules.size(); ++i) {
        AutomationTask task = stored_task("t" + std::to_string(i), "Задача " + std::to_string(i));
        task.schedule = schedules[i];
        task.prompt = std::string("кавычки \" и \\, строки\n\t\r\b\f, управляющие \x01\x1f\x7f, ") + "эмодзи 😀";
        task.cwd = i % 2 ? "" : "/tmp/проект";
        if (i % 3 == 0)
            task.max_runs = std::numeric_limits<std::uint64_t>::max();
        if (i % 2 == 0)
            task.next_run = std::numeric_limits<std::int64_t>::min();
        task.run_count = i;
        // Runs 0 to 3 go through the four combinations of error and duration: neither, both,
        // duration alone, error alone. The error text holds the bytes ff fe, which are not valid
        // UTF-8, so both ways of writing must treat broken bytes alike.
        for (std::size_t r = 0; r < i; ++r)
            task.runs.push_back(AutomationRun{-1, "c" + std::to_string(r), RunStatus(r % 5),
                                              r % 2 ? std::optional<std::string>("сбой \xff\xfe байты")
                                                    : std::nullopt,
                                              r % 3 ? std::optional<std::uint64_t>(r) : std::nullopt});
        tasks.push_back(std::move(task));
    }
    // `automations_file_text` must match, byte for byte, the result of building a JSON tree and
    // printing it. Any change to the layout or escaping of one needs the same change in the other.
    EXPECT_EQ(automations_file_text(tasks), dump_pretty(tasks_json(tasks)) + "\n");
    EXPECT_EQ(automations_file_text({}), "[]\n");
}

TEST(AutomationsStoreTest, ReadsDefaultsAndDropsUnknownKeys)
{
    // Null removes each of these keys from the sample, so the values below are the reader's
    // defaults rather than anything written in the text.
    auto bare = background::read_automations(
        task_text({{"cwd", nullptr}, {"runs", nullptr}, {"nextRun", nullptr}, {"runCount", nullptr}}));
    ASSERT_TRUE(bare) << bare.error().message;
    EXPECT_EQ((*bare)[0].cwd, "");
    EXPECT_TRUE((*bare)[0].runs.empty());
    EXPECT_FALSE((*bare)[0].next_run);
    EXPECT_EQ((*bare)[0].run_count, 0u);

    TempDir home;
    // maxRuns null, unknown keys at two levels, kind last in its schedule.
    std::string text = R"([{"id":"t1","title":"a","prompt":"b","providerId":"p","model":"m","mode":"default",)"
                       R"("maxRuns":null,"colour":"red","enabled":false,)"
                       R"("schedule":{"minute":5,"extra":1,"kind":"hourly"},)"
                       R"("runs":[{"at":-5,"status":"skipped","note":"x","error":null}]}])";
    write_file(home / "automations.json", text);
    Automations store(home / "automations.json", Automations::load(home / "automations.json", at_unix(1000)));
    {
        auto held = store.lock();
        const auto& task = store.record(held).tasks.at(0);
        EXPECT_FALSE(task.max_runs);
        // `kind` comes after `minute` in the text, so the reader cannot count on knowing the
        // schedule's type before it meets the fields.
        ASSERT_TRUE(std::holds_alternative<background::HourlySchedule>(task.schedule));
        EXPECT_EQ(std::get<background::HourlySchedule>(task.schedule).minute, 5u);
        EXPECT_EQ(task.runs.at(0).status, RunStatus::skipped);
        EXPECT_EQ(task.runs.at(0).chat_id, "");
    }
    // No run is in the running state, yet this call still writes the file, which makes it a simple
    // way to see which keys survive a load and a save.
    store.close_interrupted_runs(1000);
    std::string saved = read_file(home / "automations.json");
    EXPECT_EQ(saved.find("colour"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("extra"), std::string::npos);
    EXPECT_EQ(saved.find("note"), std::string::npos);
    EXPECT_NE(saved.find(R"("status": "skipped")"), std::string::npos);
}

TEST(AutomationsStoreTest, SetsAsideAnInvalidFileSilently)
{
    struct Row {
        const char* name;
        std::string text;
    };
    // One bad task or run condemns the whole file. Some rows are near misses: 1.0 is a whole
    // number but not written as an integer, and 2^64-1 does not fit the signed `nextRun`. A file
    // of zero bytes counts as damaged, unlike a missing one, which loads as an empty list. The
    // repeated key is written by hand since a JSON object in memory holds a key once.
    const Row rows[] = {
        {"task without enabled", task_text({{"enabled", nullptr}})},
        {"run without status", R"([{"id":"t1","title":"a","prompt":"b","providerId":"p","model":"m","mode":"default",)"
                               R"("schedule":{"kind":"hourly","minute":1},"enabled":true,"runs":[{"at":1}]}])"},
        {"an object", "{}"},
        {"empty", ""},
        {"text after the array", "[] x"},
        {"repeated key", R"([{"id":"t1","id":"t2"}])"},
        {"negative maxRuns", task_text({{"maxRuns", -1}})},
        {"fractional runCount", task_text({{"runCount", 1.5}})},
        {"runCount 1.0", R"([{"id":"t1","title":"a","prompt":"b","providerId":"p","model":"m","mode":"default",)"
                         R"("schedule":{"kind":"hourly","minute":1},"enabled":true,"runCount":1.0}])"},
        {"nextRun beyond int64", task_text({{"nextRun", std::numeric_limits<std::uint64_t>::max()}})},
        {"kind yearly", task_text({{"schedule", Json{{"kind", "yearly"}, {"time", "09:00"}}}})},
        {"no kind", task_text({{"schedule", Json{{"time", "09:00"}}}})},
        {"status queued", task_text({{"runs", Json::array({Json{{"at", 1}, {"status", "queued"}}})}})},
        {"negative minute", task_text({{"schedule", Json{{"kind", "hourly"}, {"minute", -1}}}})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir home;
        write_file(home / "automations.json", row.text);
        // The capture surrounds `load` alone; googletest allows one stderr capture at a time, so
        // it has to be closed before the next row opens another.
        testing::internal::CaptureStderr();
        auto loaded = Automations::load(home / "automations.json", at_unix(1700000000));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(loaded.tasks.empty());
        // Not blocked, because the old content is preserved under the new name and a later save
        // can create a fresh file without losing it.
        EXPECT_FALSE(loaded.blocked);
        EXPECT_FALSE(fs::exists(home / "automations.json"));
        // The suffix is the Unix time handed to `load`, and the content must be the original
        // bytes, since this copy is all that is left for recovery by hand.
        EXPECT_EQ(read_file(home / "automations.json.corrupt-1700000000"), row.text);
    }
}

TEST(AutomationsStoreTest, SettingAsideNeverReplacesAnEarlierCopy)
{
    struct Row {
        const char* name;
        bool folder;
    };
    // A plain rename would silently replace the earlier copy in the file row and fail on the
    // directory in the folder row. Both must instead move on to the next free name, here the same
    // one with `-2` added.
    for (const Row& row : {Row{"file", false}, Row{"folder", true}}) {
        SCOPED_TRACE(row.name);
        TempDir home;
        fs::path taken = home / "automations.json.corrupt-1000";
        if (row.folder) {
            fs::create_directories(taken);
            write_file(taken / "inside", "x");
        } else {
            write_file(taken, "first copy");
        }
        write_file(home / "automations.json", "not json");
        auto loaded = Automations::load(home / "automations.json", at_unix(1000));
        EXPECT_FALSE(loaded.blocked);
        if (row.folder)
            EXPECT_EQ(read_file(taken / "inside"), "x");
        else
            EXPECT_EQ(read_file(taken), "first copy");
        EXPECT_EQ(read_file(home / "automations.json.corrupt-1000-2"), "not json");
    }
}

TEST(AutomationsStoreTest, AFailedSetAsideBlocksTheStore)
{
    // A file of the kernel's: readable, not a task list, and nothing in /proc can be renamed.
    auto loaded = Automations::load("/proc/version", at_unix(1000));
    ASSERT_TRUE(loaded.blocked);
    // `rfind` with position 0 matches at the start or not at all, so this is a prefix test. The
    // system's reason follows the prefix and varies, hence the separate length check below.
    EXPECT_EQ(loaded.blocked->rfind("автоматизации: повреждённый файл не удалось отложить, запись остановлена: ", 0), 0u)
        << *loaded.blocked;
    EXPECT_GT(loaded.blocked->size(), std::string("автоматизации: повреждённый файл не удалось отложить, запись остановлена: ").size());
    EXPECT_TRUE(fs::exists("/proc/version"));

    TempDir home;
    // The blocked state travels with the loaded value, not with the path: this store points at a
    // writable folder and still must not create the file. The list command returns the stored
    // message instead of an empty list, which would look like having no tasks.
    Automations store(home / "automations.json", std::move(loaded));
    store.close_interrupted_runs(1000);
    EXPECT_FALSE(fs::exists(home / "automations.json"));
    auto listed = background::automations_list(store);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message.rfind("автоматизации: повреждённый файл", 0), 0u);
}

TEST(AutomationsStoreTest, ClosesRunsLeftRunningWithASaturatedDuration)
{
    struct Row {
        const char* name;
        std::int64_t at;
        std::int64_t now;
        std::uint64_t duration_ms;
    };
    // Durations are (now - at) * 1000 held within the unsigned range: 1005 - 1000 gives 5000, and
    // 990 - 1000 is negative and becomes 0. From the lowest time the difference is 2^63 + 1005
    // seconds, which overflows a signed subtraction and, once multiplied, the unsigned range too,
    // so the maximum is stored.
    const Row rows[] = {
        {"five seconds", 1000, 1005, 5000},
        {"dated ahead", 1000, 990, 0},
        {"at the lowest time", std::numeric_limits<std::int64_t>::min(), 1005, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir home;
        Automations store(home / "automations.json", {});
        {
            auto held = store.lock();
            auto task = stored_task();
            // The old error text is there to be overwritten, while the finished run beside it must
            // keep its status and its 7 ms.
            background::AutomationRun running{row.at, "c1", RunStatus::running, "старый текст", std::nullopt};
            background::AutomationRun done{row.at, "c0", RunStatus::done, std::nullopt, 7};
            task.runs = {running, done};
            store.record(held).tasks = {task};
        }
        store.close_interrupted_runs(row.now);
        // Results are taken from the file, not from memory, so a close that updated the record
        // without saving it would fail here.
        auto tasks = background::read_automations(read_file(home / "automations.json"));
        ASSERT_TRUE(tasks);
        const auto& runs = (*tasks)[0].runs;
        EXPECT_EQ(runs[0].status, RunStatus::error);
        EXPECT_EQ(runs[0].error, "приложение закрылось до завершения запуска");
        EXPECT_EQ(runs[0].duration_ms, row.duration_ms);
        EXPECT_EQ(runs[1].status, RunStatus::done);
        EXPECT_EQ(runs[1].duration_ms, 7u);
    }
}

TEST(AutomationsStoreTest, ClosingRunsWritesAMissingFileAsAnEmptyList)
{
    TempDir home;
    // A missing file is a normal first start: loading gives an empty, unblocked list, so the write
    // below is allowed.
    Automations store(home / "automations.json", Automations::load(home / "automations.json", at_unix(1000)));
    store.close_interrupted_runs(1000);
    EXPECT_EQ(read_file(home / "automations.json"), "[]\n");
}

// Puts a directory where the list file belongs, which makes reading fail with a system error
// rather than with bad content. The scheduler is switched on with no initial delay and 20 ms
// between passes, so repeated passes happen within a short test.
class AutomationsUnreadableTest : public ::testing::Test {
protected:
    static AppHarness::Options folder_at_the_file()
    {
        AppHarness::Options options;
        options.timing.automations_first_tick = std::chrono::milliseconds(0);
        options.timing.automations_tick_pause = std::chrono::milliseconds(20);
        options.automations_scheduler = true;
        // Has to run before the app starts, because the first read of the list happens during
        // start-up.
        options.before_start = [](const fs::path& home) { fs::create_directories(home / "automations.json"); };
        return options;
    }
};

TEST_F(AutomationsUnreadableTest, EveryCommandFailsAndTheSchedulerComplainsAtEveryPass)
{
    const std::string note = "не удалось прочитать automations.json: Is a directory";
    // Standard error goes to a file for the harness's whole life, so the scheduler's passes
    // can be counted while they happen.
    TempDir logs;
    fs::path log = logs / "stderr";
    // Flushed before descriptor 2 is redirected, so text already buffered goes to the real stderr
    // and cannot end up in the counted log.
    std::fflush(stderr);
    int saved = ::dup(2);
    int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, 2);
    ::close(file);
    std::string text;
    {
        // The inner block destroys the harness while descriptor 2 still points at the log, so
        // messages printed during shutdown land there as well.
        AppHarness harness(folder_at_the_file());
        // Counts complete lines, newline included, so a message still being written is not
        // counted. Waiting for three therefore means the line from loading plus at least two
        // scheduler passes.
        auto count = [&] {
            std::string seen = read_file(log);
            std::size_t n = 0;
            for (auto at = seen.find("автоматизации: " + note + "\n"); at != std::string::npos;
                 at = seen.find("автоматизации: " + note + "\n", at + 1))
                ++n;
            return n;
        };
        // One line at load, then one per pass.
        EXPECT_TRUE(harness.pump_until([&] { return count() >= 3; }));

        // No task `t1` exists, yet each call must report the read error: an answer of "not found"
        // would hide that the list was never read.
        const std::pair<const char*, Json> calls[] = {
            {"automations_list", Json::object()},
            {"automation_save", Json{{"task", task_args()}}},
            {"automation_toggle", Json{{"id", "t1"}, {"enabled", true}}},
            {"automation_delete", Json{{"id", "t1"}}},
            {"automation_run_now", Json{{"id", "t1"}}},
        };
        for (const auto& [command, args] : calls) {
            SCOPED_TRACE(command);
            auto outcome = harness.invoke(command, args);
            EXPECT_EQ(outcome.error, note);
        }
        // The directory stays in place: setting aside is for content that was read and found
        // damaged, not for a path that could not be read.
        EXPECT_TRUE(fs::is_directory(harness.home() / "automations.json"));
    }
    // Flushed again before the original descriptor returns, so buffered messages go to the log and
    // not to the test's own output.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
}

TEST_F(AutomationsTest, AFailedSaveLeavesTheListAsBefore)
{
    // This save succeeds and gives the list one task, so there is a known state to compare with
    // after the failures.
    ASSERT_TRUE(harness.invoke("automation_save", {{"task", task_args("t1", "Первая")}}).ok());
    auto before = harness.invoke("automations_list");
    // The write's final rename cannot replace a folder that holds something.
    fs::remove(harness.home() / "automations.json");
    fs::create_directories(harness.home() / "automations.json");
    write_file(harness.home() / "automations.json" / "inside", "x");

    auto saved = harness.invoke("automation_save", {{"task", task_args("t2", "Вторая")}});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error->rfind("не удалось сохранить automations.json: ", 0), 0u) << *saved.error;
    // Toggling changes an existing task where the save above adds a new one, so both kinds of
    // change must be undone when the write fails.
    auto toggled = harness.invoke("automation_toggle", {{"id", "t1"}, {"enabled", false}});
    EXPECT_FALSE(toggled.ok());
    auto after = harness.invoke("automations_list");
    // The file's path is now a folder, so this answer comes from memory. Equal text means neither
    // the second task nor the switched-off flag stayed behind after its failed write.
    EXPECT_EQ(after.text, before.text);
    EXPECT_EQ(task("t1").enabled, true);
}

}  // namespace
}  // namespace kavra::test
