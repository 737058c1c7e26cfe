/*
 * Drives the scheduler pass by pass and checks what a start leaves behind: the run entry, the
 * chat, the planned time and the in-memory record of active runs. In the SchedulerTest cases the
 * test calls tick() itself under a fake clock, the StartSeam answers in place of the agent, and
 * ends are sent as agent events or straight to finish_automation_run. A start passes through the
 * due check, the saving of chat and task, the request to the agent and at last the end that closes
 * the run; the tests break this chain at different points. The two tests at the end let the app's
 * own scheduler run on the real clock with short pauses, over a store file written before the app
 * starts.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent.hpp"
#include "automations_fixture.hpp"
#include "background/automations_scheduler.hpp"
#include "chats/chat_store.hpp"

namespace kavra::test {
namespace {

namespace fs = std::filesystem;
using namespace background;

class SchedulerTest : public AutomationsTest {
protected:
    chats::LocalChats& chats() { return harness.app().state<chats::LocalChats>(); }
    agent::Agent& agent() { return harness.app().state<agent::Agent>(); }

    void tick() { scheduler_tick(harness.app()); }

    // Waits until the agent start was asked `count` times (each after its start was recorded).
    void wait_for_calls(std::size_t count)
    {
        // Waits for at least this many, so a surplus start would not show here; a test that cares
        // compares the exact number afterwards.
        ASSERT_TRUE(harness.pump_until([&] { return seam->calls().size() >= count; }));
    }
    // Waits until no start is still on its way into the agent runtime.
    void wait_until_started()
    {
        // The lock is taken inside the condition and dropped after each look. Held across the
        // wait, it would keep the start from clearing its starting flag.
        ASSERT_TRUE(harness.pump_until([&] {
            auto held = automations().lock();
            for (const auto& [chat, active] : automations().record(held).running) {
                if (active.starting)
                    return false;
            }
            return true;
        }));
    }
    Outcome run_now(const std::string& id = "t1") { return harness.invoke("automation_run_now", {{"id", id}}); }

    void end_event(const std::string& chat, const std::string& msg, const std::string& status)
    {
        // Goes through the agent's listeners, as a real end does, so the hookup between agent and
        // automations is tested too.
        Json payload{{"type", "end"}, {"chatId", chat}, {"msgId", msg}, {"status", status}, {"error", nullptr}};
        agent().notify_listeners("end", dump_compact(payload));
    }
    // Waits until the newest run of `id` is no longer "running".
    AutomationRun wait_for_outcome(const std::string& id = "t1")
    {
        // Runs are kept newest first, so index 0 is the latest one.
        EXPECT_TRUE(harness.pump_until([&] { return task(id).runs.at(0).status != RunStatus::running; }));
        return task(id).runs.at(0);
    }
    Outcome save(Json args) { return harness.invoke("automation_save", {{"task", std::move(args)}}); }
};

TEST_F(SchedulerTest, AMissedStartIsMadeUpOnceAtTheFirstTick)
{
    ASSERT_TRUE(save(task_args()).ok());
    EXPECT_EQ(task().next_run, berlin(2025, 1, 10, 9, 0));
    // The program was closed from 08:00 to 12:00.
    clock->set_unix(berlin(2025, 1, 10, 12, 0));
    // Three hours late, the 09:00 start is made up.
    tick();
    wait_for_calls(1);
    wait_until_started();
    // The first pass moved next_run to tomorrow, so a second one at the same time must start
    // nothing.
    tick();

    EXPECT_EQ(seam->calls().size(), 1u);
    AutomationTask t = task();
    EXPECT_EQ(t.next_run, berlin(2025, 1, 11, 9, 0));
    ASSERT_EQ(t.runs.size(), 1u);
    EXPECT_EQ(t.runs[0].status, RunStatus::running);
    // The entry carries the real start time, 12:00, not the planned 09:00.
    EXPECT_EQ(t.runs[0].at, berlin(2025, 1, 10, 12, 0));

    const RunStart start = seam->calls()[0];
    EXPECT_EQ(t.runs[0].chat_id, start.chat_id);
    EXPECT_EQ(start.chat_id.size(), 16u);
    EXPECT_EQ(start.msg_id.size(), 24u);
    EXPECT_EQ(start.provider_id, "p");
    EXPECT_EQ(start.model, "m");
    EXPECT_EQ(start.mode, "default");
    auto chat = chats().get_chat(start.chat_id);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->meta.title, "⏰ Отчёт");
    EXPECT_FALSE(chat->meta.cwd);
    EXPECT_EQ(chat->meta.mode, "default");
    EXPECT_EQ(chat->meta.created_at, berlin(2025, 1, 10, 12, 0));
    // Just the user's message: the seam stands in for the agent, so nobody writes an answer.
    ASSERT_EQ(chat->messages.size(), 1u);
    const auto& message = chat->messages[0];
    EXPECT_EQ(message.role, "user");
    EXPECT_EQ(message.content, "Собери отчёт");
    EXPECT_EQ(message.status, "done");
    EXPECT_EQ(message.id.size(), 24u);
    EXPECT_EQ(message.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The request's msg_id must not be that of the stored user message; it is the id under which
    // the run's end is reported.
    EXPECT_NE(message.id, start.msg_id);
}

TEST_F(SchedulerTest, AOnceTaskEndsDisabledOnlyWhenTheSchedulerStartsIt)
{
    Json once = task_args();
    once["schedule"] = Json{{"kind", "once"}, {"at", "2025-01-10T09:00"}};
    ASSERT_TRUE(save(once).ok());
    // Five seconds late, as a pass seldom falls on the exact second.
    clock->set_unix(berlin(2025, 1, 10, 9, 0, 5));
    tick();
    wait_for_calls(1);
    // Its single date is used up by the scheduled start, so the task is switched off and has no
    // further plan.
    EXPECT_FALSE(task().enabled);
    EXPECT_FALSE(task().next_run);

    Json later = task_args("t2", "Позже");
    later["schedule"] = Json{{"kind", "once"}, {"at", "2025-01-11T09:00"}};
    ASSERT_TRUE(save(later).ok());
    // A start by hand a day early does not use up the date: the task stays enabled and planned for
    // the 11th.
    auto started = run_now("t2");
    ASSERT_TRUE(started.ok()) << started.error.value_or("");
    EXPECT_TRUE(task("t2").enabled);
    EXPECT_EQ(task("t2").next_run, berlin(2025, 1, 11, 9, 0));
    EXPECT_EQ(task("t2").runs.at(0).chat_id, started.result->get<std::string>());
}

TEST_F(SchedulerTest, TheLimitDisablesTheTaskAndRefusesFurtherStarts)
{
    AutomationTask limited = stored_task();
    // Two of three runs are used and the plan is an hour old, so this pass starts the last one
    // allowed. The count rises and the task is disabled at the start, without waiting for the end.
    limited.max_runs = 3;
    limited.run_count = 2;
    limited.next_run = berlin(2025, 1, 10, 7, 0);
    put_tasks({limited});
    tick();
    wait_for_calls(1);
    EXPECT_EQ(task().run_count, 3u);
    EXPECT_FALSE(task().enabled);
    EXPECT_FALSE(task().next_run);

    const RunStart start = seam->calls().at(0);
    // Ended first, so that the refusal below comes from the limit and not from a run still in
    // progress.
    end_event(start.chat_id, start.msg_id, "done");
    EXPECT_EQ(wait_for_outcome().status, RunStatus::done);
    EXPECT_EQ(run_now().error, "достигнут предел запусков");
}

TEST_F(SchedulerTest, KeepsTheNewestFiftyRunsAndRecordsOddEndsAsErrors)
{
    AutomationTask full = stored_task();
    // Fills the history to its limit of 50, newest first, with start times from 50 down to 1.
    for (std::int64_t at = 50; at >= 1; --at)
        full.runs.push_back(AutomationRun{at, "old" + std::to_string(at), RunStatus::done, std::nullopt, 1});
    full.run_count = 50;
    put_tasks({full});

    // "weird" is no known status; the run must still be closed, and as an error.
    for (const char* status : {"error", "weird"}) {
        SCOPED_TRACE(status);
        ASSERT_TRUE(run_now().ok());
        AutomationTask t = task();
        ASSERT_EQ(t.runs.size(), 50u);
        EXPECT_EQ(t.runs.front().status, RunStatus::running);
        // The latest request belongs to this round; the first one stays in the list during the
        // second round.
        const RunStart start = seam->calls().back();
        end_event(start.chat_id, start.msg_id, status);
        AutomationRun ended = wait_for_outcome();
        EXPECT_EQ(ended.status, RunStatus::error);
        EXPECT_TRUE(ended.duration_ms);
    }
    AutomationTask t = task();
    // Two new runs pushed out the entries with times 1 and 2, so the oldest left is 3. The counter
    // is not cut along with the history: 50 plus 2 gives 52.
    EXPECT_EQ(t.runs.back().at, 3);
    EXPECT_EQ(t.run_count, 52u);
}

TEST_F(SchedulerTest, AnEndForAnotherMessageOrChatChangesNothing)
{
    put_tasks({stored_task()});
    ASSERT_TRUE(run_now().ok());
    wait_until_started();
    const RunStart start = seam->calls().at(0);
    const fs::path path = harness.home() / "automations.json";
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // Set back an hour so that a rewrite shows in the file's time even when the contents stay the
    // same.
    fs::last_write_time(path, old_time);
    std::string before = read_file(path);

    // A known chat with a foreign message id: the run goes on, though the file is written again,
    // as its changed time shows.
    finish_automation_run(automations(), start.chat_id, "another", RunStatus::done, std::nullopt);
    EXPECT_EQ(task().runs.at(0).status, RunStatus::running);
    EXPECT_NE(fs::last_write_time(path), old_time);

    // With an unknown chat the contents stay the same too, and the real run is still tracked.
    finish_automation_run(automations(), "unknown-chat", start.msg_id, RunStatus::done, std::nullopt);
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(active_runs(), 1u);

    // The listener reads only "end" events.
    Json other{{"type", "delta"}, {"chatId", start.chat_id}, {"msgId", start.msg_id}, {"status", "done"}};
    // This payload has the right ids and the status "done"; its event name alone keeps it out. Had
    // it been taken, the run would be done and not stopped below.
    agent().notify_listeners("delta", dump_compact(other));
    end_event(start.chat_id, start.msg_id, "stopped");
    EXPECT_EQ(wait_for_outcome().status, RunStatus::stopped);
}

TEST_F(SchedulerTest, AScheduledStartBeforeItsTimeIsReportedAndQuietTicksWriteNothing)
{
    ASSERT_TRUE(save(task_args()).ok());
    const fs::path path = harness.home() / "automations.json";
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(path, old_time);
    // At 08:00 nothing is due before 09:00, and a pass without changes must leave the file
    // untouched.
    tick();
    EXPECT_EQ(fs::last_write_time(path), old_time);

    testing::internal::CaptureStderr();
    // Called directly, without the pass that would have picked out due tasks, so the start has to
    // check the time itself. There is no caller to answer, so the refusal goes to standard error.
    run(run_scheduled(harness.app(), "t1"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "автоматизация t1: время запуска ещё не наступило\n");
    EXPECT_TRUE(seam->calls().empty());
}

TEST_F(SchedulerTest, AStartThatCannotBeSavedChangesNothing)
{
    put_tasks({stored_task()});
    const std::string before = read_file(harness.home() / "automations.json");

    // No chat store: a file stands where its folder belongs.
    write_file(harness.home() / "chats", "x");
    // The chat is saved first, so its failure must leave the task, the file and the active runs as
    // they were.
    auto refused = run_now();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(read_file(harness.home() / "automations.json"), before);
    EXPECT_TRUE(task().runs.empty());
    EXPECT_EQ(active_runs(), 0u);
    // Out of the way again, so that the next start gets past the chat and fails at the automations
    // file.
    fs::remove(harness.home() / "chats");

    // No automations file: its save fails, and the chat saved for the start goes again.
    fs::remove(harness.home() / "automations.json");
    // A folder with something in it now stands at the file's path, so the store cannot write
    // there.
    fs::create_directories(harness.home() / "automations.json");
    write_file(harness.home() / "automations.json" / "inside", "x");
    auto unsaved = run_now();
    ASSERT_FALSE(unsaved.ok());
    // rfind with position 0 tests for a prefix; what follows is the cause and is not compared.
    EXPECT_EQ(unsaved.error->rfind("не удалось сохранить automations.json: ", 0), 0u) << *unsaved.error;
    EXPECT_TRUE(task().runs.empty());
    EXPECT_EQ(task().run_count, 0u);
    EXPECT_EQ(active_runs(), 0u);
    auto listed = chats().list();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    // The agent is asked after both saves, so neither failed start may have reached it.
    EXPECT_TRUE(seam->calls().empty());
}

TEST_F(SchedulerTest, AFailedAgentStartClosesTheRunWithItsText)
{
    // The agent runtime's own start, which knows no provider "p".
    automations().set_run_starter({});
    put_tasks({stored_task()});
    auto failed = run_now();
    ASSERT_FALSE(failed.ok());
    ASSERT_TRUE(failed.error);
    // The task was already saved with a running entry when the agent refused, so that entry is
    // closed, not removed, and carries the same text as the command's answer.
    AutomationRun run = task().runs.at(0);
    EXPECT_EQ(run.status, RunStatus::error);
    EXPECT_EQ(run.error, *failed.error);
    EXPECT_TRUE(run.duration_ms);
    EXPECT_EQ(active_runs(), 0u);
}

TEST_F(SchedulerTest, ARunOnItsWayIsNotTakenForLost)
{
    put_tasks({stored_task()});
    seam->hold();
    // Started without waiting: the command answers once the agent start has, and the seam is
    // holding that back.
    auto call = harness.start("automation_run_now", {{"id", "t1"}});
    // From here the run is recorded and its request is under way, the state the next pass must
    // leave alone.
    ASSERT_TRUE(harness.pump_until([&] { return seam->reached(); }));
    // Not yet known to the agent runtime: still alive.
    tick();
    EXPECT_EQ(task().runs.at(0).status, RunStatus::running);
    seam->release();
    ASSERT_TRUE(harness.wait(call).ok());
    wait_until_started();

    // Gone from the agent runtime with its end still on the way: one more pass.
    tick();
    // First pass without a live agent run: the run is merely noted as missing, which leaves time
    // for an end event that is still travelling.
    EXPECT_EQ(task().runs.at(0).status, RunStatus::running);
    const RunStart start = seam->calls().at(0);
    end_event(start.chat_id, start.msg_id, "done");
    EXPECT_EQ(wait_for_outcome().status, RunStatus::done);
    EXPECT_EQ(active_runs(), 0u);

    // A run with no live agent run at two passes in a row is lost.
    ASSERT_TRUE(run_now().ok());
    wait_until_started();
    tick();
    EXPECT_EQ(task().runs.at(0).status, RunStatus::running);
    // Second pass in a row without an agent run and without an end, so the run is closed with an
    // error.
    tick();
    AutomationRun lost = task().runs.at(0);
    EXPECT_EQ(lost.status, RunStatus::error);
    EXPECT_EQ(lost.error, "не удалось получить итог запуска");
    EXPECT_EQ(active_runs(), 0u);
}

TEST_F(SchedulerTest, APassRelinksLiveRunsAndClosesUnlinkedOnesAtOnce)
{
    // Both tasks have a running entry in the store but no active run in memory, as after a
    // restart, because put_tasks replaces just the tasks.
    AutomationTask live = stored_task("t1", "Живая");
    live.runs.push_back(AutomationRun{100, "c-live", RunStatus::running, std::nullopt, std::nullopt});
    AutomationTask orphan = stored_task("t2", "Сирота");
    orphan.runs.push_back(AutomationRun{100, "c-orphan", RunStatus::running, std::nullopt, std::nullopt});
    put_tasks({live, orphan});
    // Makes the agent runtime know a run for c-live; c-orphan has none.
    auto reservation = agent().reserve("c-live", "m-live");
    ASSERT_TRUE(reservation);

    tick();
    EXPECT_EQ(task("t1").runs.at(0).status, RunStatus::running);
    // There is no active entry that could be given a second pass, so the orphan is closed at once,
    // and without a duration.
    AutomationRun closed = task("t2").runs.at(0);
    EXPECT_EQ(closed.status, RunStatus::error);
    EXPECT_EQ(closed.error, "не удалось получить итог запуска");
    EXPECT_FALSE(closed.duration_ms);
    // Refused as running, which shows that the pass linked t1 to its agent run again.
    EXPECT_EQ(harness.invoke("automation_delete", {{"id", "t1"}}).error, "задача выполняется — дождитесь окончания");

    // An AutomationRun holds no message id, so the link must have taken m-live from the agent's
    // reservation for this end to be accepted.
    end_event("c-live", "m-live", "done");
    EXPECT_EQ(wait_for_outcome("t1").status, RunStatus::done);
    EXPECT_TRUE(harness.invoke("automation_delete", {{"id", "t1"}}).ok());
}

// Only the app runs the scheduler: a harness (or kavra-invoke) started beside it must not start
// the same due task a second time, unless it asks for the scheduler.
TEST(SchedulerSwitchTest, ADueTaskStartsOnlyWhereTheSchedulerWasAskedFor)
{
    for (bool scheduler : {false, true}) {
        SCOPED_TRACE(scheduler ? "scheduler on" : "scheduler off");
        AppHarness::Options options;
        // The first pass comes at once and the others 10 ms apart, to keep the test short.
        options.timing.automations_first_tick = std::chrono::milliseconds(0);
        options.timing.automations_tick_pause = std::chrono::milliseconds(10);
        options.automations_scheduler = scheduler;
        // Runs before the app loads its store. A store object of the test's own writes the file,
        // so the app finds the due task as if left by an earlier session.
        options.before_start = [](const fs::path& home) {
            auto path = home / "automations.json";
            background::Automations store(path, background::Automations::load(path, std::chrono::system_clock::now()));
            AutomationTask due = stored_task();
            // One hour ago by the real clock, since no fake clock is installed here.
            due.next_run = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count() -
                           3600;
            auto held = store.lock();
            store.record(held).tasks = {due};
            ASSERT_TRUE(store.save(held));
        };
        AppHarness harness(options);
        auto runs = [&] {
            auto& automations = harness.app().state<background::Automations>();
            auto held = automations.lock();
            return automations.record(held).tasks.at(0).runs.size();
        };
        if (scheduler) {
            // No provider "p" here: the start is recorded as an error run.
            EXPECT_TRUE(harness.pump_until([&] { return runs() > 0; }));
        } else {
            // Fifty passes' worth of time, had the scheduler been running.
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            // Used as a timed wait that keeps the main thread pumping; its result does not matter.
            harness.pump_until([&] { return std::chrono::steady_clock::now() > until; });
            EXPECT_EQ(runs(), 0u);
        }
    }
}

// A due task that its checks refuse (here its project folder was deleted) shows why in its
// history after one pass, once for that due time, and is planned on.
TEST(SchedulerRefusalTest, ATaskWhoseFolderIsGoneGetsOneErrorRun)
{
    // Declared ahead of the harness, so the parent folder outlives the app.
    TempDir projects;
    const fs::path folder = projects / "project";
    AppHarness::Options options;
    options.timing.automations_first_tick = std::chrono::milliseconds(0);
    options.timing.automations_tick_pause = std::chrono::milliseconds(10);
    options.automations_scheduler = true;
    const auto now_unix = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    options.before_start = [&](const fs::path& home) {
        // The folder exists while the task is written and is removed right after, so the app
        // starts with a task whose folder is gone.
        fs::create_directories(folder);
        auto path = home / "automations.json";
        background::Automations store(path, background::Automations::load(path, std::chrono::system_clock::now()));
        AutomationTask due = stored_task();
        due.cwd = folder.string();
        due.next_run = now_unix - 3600;
        auto held = store.lock();
        store.record(held).tasks = {due};
        ASSERT_TRUE(store.save(held));
        fs::remove_all(folder);
    };
    // Capturing has to begin before the app starts, as the first pass comes without delay.
    testing::internal::CaptureStderr();
    AppHarness harness(options);
    // Reads through the command, as the settings screen would. On failure it gives null, in which
    // "runs" is empty, so the polling below simply goes on.
    auto listed_runs = [&] {
        auto listed = harness.invoke("automations_list");
        EXPECT_TRUE(listed.ok()) << listed.error.value_or("");
        return listed.ok() ? listed.result->at(0) : Json(nullptr);
    };
    // Standard error is captured until the end, so nothing below returns early.
    EXPECT_TRUE(harness.pump_until([&] { return !listed_runs()["runs"].empty(); }));
    // Many more passes: still the one run for that due time.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // At 10 ms a pass this leaves room for up to about thirty.
    harness.pump_until([&] { return std::chrono::steady_clock::now() > until; });
    Json task = listed_runs();
    EXPECT_EQ(task["runs"].size(), 1u) << task.dump();
    // Guards the index: the size check above does not stop the test.
    if (!task["runs"].empty()) {
        EXPECT_EQ(task["runs"][0]["status"], "error");
        EXPECT_EQ(task["runs"][0]["error"], "папка проекта не существует");
        EXPECT_EQ(task["runs"][0]["chatId"], "");
    }
    // The refused start still moves the plan from an hour ago to a future time, which is why later
    // passes find nothing due. The type is checked first, so a null is reported as a failure and
    // not thrown.
    EXPECT_TRUE(task["nextRun"].is_number_integer() && task["nextRun"].get<std::int64_t>() > now_unix) << task.dump();
    EXPECT_EQ(task["enabled"], true);
    // Also ends the capture, so it has to be reached on every path.
    std::string errors = testing::internal::GetCapturedStderr();
    const std::string line = "автоматизация t1: папка проекта не существует\n";
    std::size_t lines = 0;
    // Counts the message: one line for the due time, not one per pass. Searching on from at + 1
    // keeps the loop from finding the same place again.
    for (auto at = errors.find(line); at != std::string::npos; at = errors.find(line, at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << errors;
}

}  // namespace
}  // namespace kavra::test
