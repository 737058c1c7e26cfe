/*
 * Sends the automation commands through the dispatcher and checks three things together: the
 * reply, the tasks held in memory and the contents of automations.json. The fixture stops the
 * clock at 10 January 2025, 08:00 Berlin time, so the default daily task at 09:00 is planned for
 * that same day until a test moves the clock. Tests that need a state the commands would not
 * produce, such as a used-up limit or a finished run, write it with put_tasks first and then go on
 * through the commands. Agent starts end in the StartSeam, so a started run stays running until
 * the test itself reports its end. The last test holds the store's lock from outside and checks
 * that an unrelated command still answers.
 */
#include <gtest/gtest.h>

#include "automations_fixture.hpp"
#include "background/automations_scheduler.hpp"
#include "held_lock.hpp"

namespace kavra::test {
namespace {

using namespace background;

class AutomationCommandsTest : public AutomationsTest {
protected:
    Outcome save(Json task) { return harness.invoke("automation_save", {{"task", std::move(task)}}); }
    Outcome toggle(const std::string& id, bool enabled)
    {
        return harness.invoke("automation_toggle", {{"id", id}, {"enabled", enabled}});
    }
    // Gives the titles in the order of the reply. A failed call is reported by EXPECT_TRUE, which
    // does not stop the helper, and the loop then dereferences the result all the same.
    std::vector<std::string> listed_titles()
    {
        std::vector<std::string> titles;
        auto listed = harness.invoke("automations_list");
        EXPECT_TRUE(listed.ok());
        for (const auto& task : *listed.result)
            titles.push_back(task["title"]);
        return titles;
    }
};

TEST_F(AutomationCommandsTest, SavesANewTaskWithAnIdAndTheFileOrder)
{
    Json sent = task_args("");
    // History, counter and planned time belong to the store. The values sent here must be dropped:
    // the reply has no runs, a count of 0 and a nextRun worked out from the schedule, 09:00 today
    // instead of 1.
    sent["runs"] = Json::array({Json{{"at", 5}, {"status", "done"}}});
    sent["runCount"] = 9;
    sent["nextRun"] = 1;
    auto saved = save(sent);
    ASSERT_TRUE(saved.ok()) << saved.error.value_or("");
    const Json& task = *saved.result;
    EXPECT_EQ(task["id"].get<std::string>().size(), 16u);
    // task_args sends the prompt with two spaces at either end; the command stores it trimmed.
    EXPECT_EQ(task["prompt"], "Собери отчёт");
    EXPECT_EQ(task["runs"], Json::array());
    EXPECT_EQ(task["runCount"], 0);
    EXPECT_EQ(task["nextRun"], berlin(2025, 1, 10, 9, 0));
    ASSERT_TRUE(saved.text);
    // The key order is read from the reply's raw text with the order-keeping parser, since the
    // comparison below is about position and not just about which keys exist.
    auto ordered = parse_ordered_json(*saved.text);
    ASSERT_TRUE(ordered);
    std::vector<std::string> keys;
    for (auto& [key, value] : ordered->items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "prompt", "cwd", "providerId", "model", "mode", "schedule",
                                              "enabled", "runs", "nextRun", "runCount"}));
    EXPECT_EQ(file(), Json::array({task}));
}

TEST_F(AutomationCommandsTest, SortsByLowerCasedTitleKeepingTies)
{
    // Saved in reverse, so a list in order of insertion would fail the check below.
    ASSERT_TRUE(save(task_args("b", "beta")).ok());
    ASSERT_TRUE(save(task_args("a", "Alpha")).ok());
    EXPECT_EQ(listed_titles(), (std::vector<std::string>{"Alpha", "beta"}));

    // "Ё" sorts before "ё" by bytes; lower-cased they tie and keep their order.
    ASSERT_TRUE(save(task_args("y1", "ёж")).ok());
    ASSERT_TRUE(save(task_args("y2", "Ёж")).ok());
    EXPECT_EQ(listed_titles(), (std::vector<std::string>{"Alpha", "beta", "ёж", "Ёж"}));
}

TEST_F(AutomationCommandsTest, ASavedTaskKeepsItsRunsAndCount)
{
    // Written straight into the store, because a save command cannot bring in a history. The edit
    // below uses the same id, t1, and so meets this task.
    AutomationTask stored = stored_task();
    stored.runs = {AutomationRun{100, "c1", RunStatus::done, std::nullopt, 5}};
    stored.run_count = 4;
    put_tasks({stored});

    Json edited = task_args();
    edited["title"] = "Новый отчёт";
    // The edited copy claims an empty history and a count of 0. The stored run and the count of 4
    // must survive, while the title changes and nextRun is planned anew.
    edited["runs"] = Json::array();
    edited["runCount"] = 0;
    edited["nextRun"] = 1;
    auto saved = save(edited);
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ((*saved.result)["runCount"], 4);
    EXPECT_EQ((*saved.result)["runs"].size(), 1u);
    EXPECT_EQ((*saved.result)["nextRun"], berlin(2025, 1, 10, 9, 0));
    EXPECT_EQ(task().title, "Новый отчёт");

    // A lowered limit already reached: saved, but disabled and unplanned.
    edited["maxRuns"] = 3;
    // The sent runCount is still 0, so the limit has to be judged by the stored count: 4 runs
    // against a limit of 3.
    auto limited = save(edited);
    ASSERT_TRUE(limited.ok()) << limited.error.value_or("");
    EXPECT_EQ((*limited.result)["enabled"], false);
    EXPECT_EQ((*limited.result)["nextRun"], nullptr);
    EXPECT_EQ((*limited.result)["maxRuns"], 3);
}

TEST_F(AutomationCommandsTest, RefusesInvalidTasksInCheckOrder)
{
    // One refusal: the changes are laid over a valid task, and the error is the exact text
    // expected. Some rows break two fields to fix the order of checks; the remote folder row also
    // sends maxRuns 0, and the folder's message must win.
    struct Row {
        const char* name;
        Json changes;
        const char* error;
    };
    const Row rows[] = {
        {"id with a space", {{"id", "a b"}}, "недопустимый id задачи"},
        {"blank title", {{"title", "  "}, {"prompt", ""}}, "введите название задачи"},
        {"empty prompt", {{"prompt", ""}, {"model", ""}}, "введите задание для агента"},
        {"no model", {{"model", " "}}, "выберите модель"},
        {"no provider", {{"providerId", ""}}, "выберите модель"},
        {"mode plan", {{"mode", "plan"}}, "неизвестный режим разрешений"},
        {"remote folder", {{"cwd", "ssh://host/p"}, {"maxRuns", 0}}, "папка проекта не существует"},
        {"limit zero", {{"maxRuns", 0}}, "предел запусков должен быть больше нуля"},
        {"bad once date", {{"schedule", {{"kind", "once"}, {"at", "2025-13-01T09:00"}}}}, "укажите дату и время запуска"},
        {"minute 75", {{"schedule", {{"kind", "hourly"}, {"minute", 75}}}}, "проверьте расписание"},
        {"once yesterday, enabled", {{"schedule", {{"kind", "once"}, {"at", "2025-01-09T09:00"}}}},
         "выберите будущие дату и время запуска"},
        // Clocks in Berlin go from 02:00 to 03:00 that night.
        {"once in the skipped hour", {{"schedule", {{"kind", "once"}, {"at", "2025-03-30T02:30"}}}},
         "в этот день часы переводятся вперёд и такого времени нет — выберите другое время запуска"},
        {"unknown kind", {{"schedule", {{"kind", "yearly"}, {"time", "09:00"}}}}, "неизвестный вид расписания «yearly»"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Json task = task_args();
        // Replaces whole values. A row's schedule takes the place of the daily one, so no "time"
        // key is left over from it.
        for (auto& [key, value] : row.changes.items())
            task[key] = value;
        EXPECT_EQ(save(task).error, row.error);
    }
    // Only the start-up's rewrite of the empty store.
    EXPECT_EQ(file(), Json::array());

    // A date in the past is refused for an enabled task, as in the table, but accepted for a
    // disabled one, which simply has no planned time. The check then falls to the toggle, which
    // has its own wording for it.
    Json yesterday = task_args();
    yesterday["schedule"] = {{"kind", "once"}, {"at", "2025-01-09T09:00"}};
    yesterday["enabled"] = false;
    auto saved = save(yesterday);
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ((*saved.result)["nextRun"], nullptr);
    EXPECT_EQ(toggle("t1", true).error, "дата одноразового запуска уже прошла — измените расписание");
    EXPECT_FALSE(task().enabled);

    // The same holds for a time the clock change skips: it can be stored while disabled, and the
    // toggle refuses it.
    Json skipped = yesterday;
    skipped["schedule"] = {{"kind", "once"}, {"at", "2025-03-30T02:30"}};
    ASSERT_TRUE(save(skipped).ok());
    EXPECT_EQ(toggle("t1", true).error,
              "в этот день часы переводятся вперёд и такого времени нет — выберите другое время запуска");
}

TEST_F(AutomationCommandsTest, ATaskLackingAKeyIsRefusedByTheDispatcher)
{
    Json task = task_args();
    // A field missing inside the task argument and a whole argument missing, as in the toggle
    // below, give differently worded errors. In the first case nothing may reach the store.
    task.erase("enabled");
    auto refused = save(task);
    EXPECT_EQ(refused.error, "invalid args `task` for command `automation_save`: missing field `enabled`");
    EXPECT_TRUE(harness.invoke("automations_list").result->empty());
    EXPECT_EQ(harness.invoke("automation_toggle", {{"id", "t1"}}).error,
              "invalid args `enabled` for command `automation_toggle`: command automation_toggle missing required key enabled");
}

TEST_F(AutomationCommandsTest, TogglesPlanAndUnplan)
{
    ASSERT_TRUE(save(task_args()).ok());
    auto off = toggle("t1", false);
    ASSERT_TRUE(off.ok());
    EXPECT_EQ((*off.result)["enabled"], false);
    EXPECT_EQ((*off.result)["nextRun"], nullptr);
    // Past today's 09:00, so switching the task on must plan it from the current time, for 09:00
    // on the 11th, and not bring back the old plan.
    clock->set_unix(berlin(2025, 1, 10, 10, 0));
    auto on = toggle("t1", true);
    ASSERT_TRUE(on.ok());
    EXPECT_EQ((*on.result)["enabled"], true);
    EXPECT_EQ((*on.result)["nextRun"], berlin(2025, 1, 11, 9, 0));
    EXPECT_EQ(toggle("nope", true).error, "задача не найдена");

    // With 2 of 2 runs used, switching on is no error: the call succeeds, but the task comes back
    // disabled and unplanned.
    AutomationTask limited = task();
    limited.max_runs = 2;
    limited.run_count = 2;
    limited.enabled = false;
    put_tasks({limited});
    auto at_limit = toggle("t1", true);
    ASSERT_TRUE(at_limit.ok());
    EXPECT_EQ((*at_limit.result)["enabled"], false);
    EXPECT_EQ((*at_limit.result)["nextRun"], nullptr);
}

// The folder reaches the system when a run starts, which would take it cut at the NUL.
TEST_F(AutomationCommandsTest, AFolderWithANulIsRefusedOnSaveAndOnEveryStart)
{
    using namespace std::string_literals;
    TempDir project;
    // The s suffix makes a std::string that keeps the NUL and the four characters after it; a
    // plain literal would end at the NUL. The part before it is a real folder, so a check on the
    // cut path would pass.
    const std::string folder = project.path().string() + "\0/sub"s;
    Json sent = task_args();
    sent["cwd"] = folder;
    const Json before = file();
    EXPECT_EQ(save(sent).error, "в папке проекта не может быть нулевого символа");
    EXPECT_TRUE(tasks().empty());
    EXPECT_EQ(file(), before);

    // A file edited by hand holds such a task: it is listed, but never started.
    AutomationTask stored = stored_task();
    // put_tasks goes round the checks of automation_save, so the start has to make its own.
    stored.cwd = folder;
    put_tasks({stored});
    EXPECT_EQ(harness.invoke("automation_run_now", {{"id", "t1"}}).error, "в папке проекта не может быть нулевого символа");
    EXPECT_TRUE(seam->calls().empty());
    EXPECT_TRUE(task().runs.empty());
}

TEST_F(AutomationCommandsTest, DeletesOnlyTasksWithoutALiveRun)
{
    ASSERT_TRUE(save(task_args()).ok());
    auto started = harness.invoke("automation_run_now", {{"id", "t1"}});
    ASSERT_TRUE(started.ok()) << started.error.value_or("");
    EXPECT_EQ(harness.invoke("automation_run_now", {{"id", "t1"}}).error, "задача уже выполняется");
    EXPECT_EQ(harness.invoke("automation_delete", {{"id", "t1"}}).error, "задача выполняется — дождитесь окончания");

    // The end must name the chat and message ids of this start, which the test learns from the
    // recorded request. Until it is reported, both a second start and a delete are refused.
    const RunStart start = seam->calls().at(0);
    finish_automation_run(automations(), start.chat_id, start.msg_id, RunStatus::done, std::nullopt);
    auto deleted = harness.invoke("automation_delete", {{"id", "t1"}});
    ASSERT_TRUE(deleted.ok());
    EXPECT_EQ(*deleted.result, nullptr);
    EXPECT_EQ(harness.invoke("automation_delete", {{"id", "t1"}}).error, "задача не найдена");
    EXPECT_EQ(file(), Json::array());
    EXPECT_EQ(harness.invoke("automation_run_now", {{"id", "t1"}}).error, "задача не найдена");
}

// The store's lock is held across its file write: a command waiting for it must not hold up
// the main thread, where other commands still answer.
TEST_F(AutomationCommandsTest, ACommandWaitingForTheStoreLeavesTheMainThreadFree)
{
    ASSERT_TRUE(save(task_args()).ok());
    struct Row {
        const char* command;
        Json args;
    };
    const Row rows[] = {
        {"automations_list", Json::object()},
        {"automation_save", Json{{"task", task_args("t2", "Вторая")}}},
        {"automation_toggle", Json{{"id", "t1"}, {"enabled", false}}},
        {"automation_delete", Json{{"id", "t2"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        // The callback takes the store's lock and keeps it until wait() returns, so the command
        // started below finds the store taken.
        HeldLock held([this](const std::function<void()>& wait) {
            auto lock = automations().lock();
            wait();
        });
        // Started without waiting for its answer, since that cannot come before the lock is
        // released.
        auto call = harness.start(row.command, row.args);
        EXPECT_TRUE(harness.invoke("agent_runs").ok());
        held.release();
        EXPECT_TRUE(held.released_by_test());
        auto outcome = harness.wait(call);
        EXPECT_TRUE(outcome.ok()) << outcome.error.value_or("");
    }
    // The rows build on each other: t2 is saved, t1 is switched off, t2 is deleted. What remains
    // is t1, disabled.
    EXPECT_EQ(listed_titles(), (std::vector<std::string>{"Отчёт"}));
    EXPECT_FALSE(task().enabled);
}

}  // namespace
}  // namespace kavra::test
