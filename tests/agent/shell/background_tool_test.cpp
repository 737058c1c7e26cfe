/*
 * Runs the background side of the Bash tool with real shell processes: starting a task, reading
 * its output, stopping it, and what is left of its processes afterwards. Each tool call gets a
 * fresh context, but all contexts share one task list, so an id returned by one call can be used
 * in the next. Waiting inside TaskOutput uses a fake clock and takes no real time, while waiting
 * for processes is real, with a limit of 30 seconds. Tests wait for known output or for the end
 * before they look at a log or at process ids.
 */
#include "agent/tools/shell/bash_tool.hpp"

#include "shell_test_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace kavra::agent::shell {
namespace {

using namespace std::chrono_literals;
using test::is_dead;
using test::pids_in;
using test::run_on;

// A clock that moves only when TaskOutput sleeps.
class FakePollClock final : public PollClock {
public:
    time_point now() const override { return now_; }
    // Returns without suspending, and only records the pause. A polling loop therefore sees its
    // deadline arrive at once, and the test can check how long and how often it would have slept.
    boost::asio::awaitable<void> sleep(std::chrono::milliseconds pause) override
    {
        now_ += pause;
        slept_ += pause;
        ++sleeps_;
        co_return;
    }
    std::chrono::milliseconds slept_{0};
    int sleeps_ = 0;

private:
    time_point now_{};
};

class BackgroundToolTest : public ::testing::Test {
protected:
    // Holds a plain pointer to clock_ and the executor of runtime_, so a context must not be used
    // after either is gone.
    ShellToolContext context()
    {
        ShellToolContext c;
        c.executor = runtime_->executor();
        c.target.where = LocalExec{folder_.path()};
        c.tasks = tasks_;
        c.timing = test::short_timing();
        c.clock = &clock_;
        return c;
    }

    // Takes the id from the outcome's metadata and looks the task up in the shared list. The
    // result may be null, so callers assert it first.
    std::shared_ptr<BackgroundTask> start(const std::string& command)
    {
        const ToolOutcome outcome = run_on(*runtime_, bash_tool(context(), {{"command", command},
                                                                            {"run_in_background", true}}));
        EXPECT_FALSE(outcome.is_error) << outcome.text;
        return tasks_->find(outcome.meta["background"].get<std::string>());
    }

    ToolOutcome output(const Json& input) { return run_on(*runtime_, task_output_tool(context(), input)); }

    // Held by pointer so that a test can destroy the runtime while its task object lives on.
    std::unique_ptr<Runtime> runtime_ = std::make_unique<Runtime>(Runtime::Threads{2, 2});
    kavra::test::TempDir folder_;
    std::shared_ptr<BackgroundTasks> tasks_ = std::make_shared<BackgroundTasks>();
    FakePollClock clock_;
};

TEST_F(BackgroundToolTest, StartsWithAnAnswerAndAnId)
{
    // The flag is given as the string "true" here and as a boolean below; both must start a
    // background task.
    const ToolOutcome first =
        run_on(*runtime_, bash_tool(context(), {{"command", "true"}, {"run_in_background", "true"}}));
    const std::string id = first.meta["background"].get<std::string>();
    EXPECT_EQ(first.text, "Команда запущена в фоне, задача " + id + ". Её вывод — TaskOutput, остановить — TaskStop.");
    EXPECT_EQ(first.meta, Json({{"background", id}}));
    const ToolOutcome second =
        run_on(*runtime_, bash_tool(context(), {{"command", "true"}, {"run_in_background", true}}));
    EXPECT_NE(second.meta["background"], first.meta["background"]);
}

TEST_F(BackgroundToolTest, ReadsNewOutputAndTheEnd)
{
    auto task = start("echo first; sleep 0.2; echo second");
    ASSERT_TRUE(task);
    // Waiting for the end first makes the single read below return both lines together with the
    // exit code.
    ASSERT_TRUE(task->wait_finished(30s));
    const ToolOutcome done = output({{"task_id", task->id()}});
    EXPECT_EQ(done.text, "first\nsecond\n\nЗадача завершилась, код выхода 0.");
    EXPECT_EQ(done.meta["running"], false);
    EXPECT_EQ(done.meta["exitCode"], 0);
    EXPECT_EQ(done.meta["output"], "first\nsecond\n");
    EXPECT_EQ(done.meta["task"], task->id());
    // The output was already taken, so only the status is left. This call also checks that
    // "bash_id" works in place of "task_id".
    const ToolOutcome again = output({{"bash_id", task->id()}});
    EXPECT_EQ(again.text, "Нового вывода нет. Задача завершилась, код выхода 0.");
}

TEST_F(BackgroundToolTest, QuietRunningTaskAndTheWaitCap)
{
    auto task = start("sleep 1000");
    ASSERT_TRUE(task);
    const ToolOutcome quiet = output({{"shell_id", task->id()}});
    EXPECT_EQ(quiet.text, "Нового вывода нет. Задача ещё идёт.");
    EXPECT_EQ(quiet.meta["running"], true);
    EXPECT_TRUE(quiet.meta["exitCode"].is_null());
    // Without wait_seconds the tool answers at once and never sleeps.
    EXPECT_EQ(clock_.sleeps_, 0);

    const ToolOutcome waited = output({{"id", task->id()}, {"wait_seconds", 100}});
    EXPECT_EQ(waited.text, "Нового вывода нет. Задача ещё идёт.");
    // The requested 100 seconds are cut to 60. At 240 sleeps, that is one poll every 250 ms.
    EXPECT_EQ(clock_.slept_, 60000ms);
    EXPECT_EQ(clock_.sleeps_, 240);

    const ToolOutcome stopped = task_stop_tool(context(), {{"task_id", task->id()}});
    EXPECT_EQ(stopped.text, "Задача " + task->id() + " остановлена.");
    EXPECT_EQ(stopped.meta, Json({{"command", "sleep 1000"}, {"task", task->id()}}));
    ASSERT_TRUE(task->wait_finished(30s));
    // The shell's convention for death by a signal: 128 plus 9 for SIGKILL, so 137.
    EXPECT_EQ(task->status(), 128 + 9);
    // Stopping a finished task does nothing.
    EXPECT_FALSE(task_stop_tool(context(), {{"task_id", task->id()}}).is_error);
}

TEST_F(BackgroundToolTest, UnknownNames)
{
    const ToolOutcome none = output({{"task_id", "x"}});
    EXPECT_TRUE(none.is_error);
    EXPECT_EQ(none.text,
              "нет фоновой задачи «x» — фоновых задач в этом ответе нет (их запускает Bash с run_in_background: true)");
    auto task = start("true");
    ASSERT_TRUE(task);
    ASSERT_TRUE(task->wait_finished(30s));
    // A "task_id" that is not a string is passed over, and the next accepted field, "id", is used.
    const ToolOutcome other = task_stop_tool(context(), {{"task_id", 5}, {"id", "nope"}});
    EXPECT_EQ(other.text, "нет фоновой задачи «nope» — есть: " + task->id() + " (true — закончилась)");
}

TEST_F(BackgroundToolTest, OutputAfterTheExitStillReachesTheLog)
{
    // The shell exits at once, but its background child still holds the output pipe. The task may
    // count as finished only when that pipe closes, or "late" would be lost.
    auto task = start("(sleep 0.1; echo late) &");
    ASSERT_TRUE(task);
    ASSERT_TRUE(task->wait_finished(30s));
    EXPECT_EQ(task->log(), "late\n");
}

// A character cut off by the end of the output is shown as U+FFFD, not dropped.
TEST_F(BackgroundToolTest, CharacterCutOffByTheEndBecomesAReplacement)
{
    // The octal escapes are the bytes E2 82, the first two of a three-byte UTF-8 character.
    auto task = start("printf 'a\\342\\202'");
    ASSERT_TRUE(task);
    ASSERT_TRUE(task->wait_finished(30s));
    EXPECT_EQ(task->log(), "a\xEF\xBF\xBD");
}

TEST_F(BackgroundToolTest, StoppingKillsTheGroupAndWhatLeftIt)
{
    // setsid moves the second sleep into its own session, out of reach of a signal to the shell's
    // group. The final wait keeps the shell itself alive.
    auto task = start("sleep 1000 & echo $!; setsid sleep 1000 & echo $!; echo $$; echo ready; wait");
    ASSERT_TRUE(task);
    // "ready" is printed after the three ids, so once it appears the log holds all of them.
    ASSERT_TRUE(task->wait_for_output("ready\n", 30s));
    const auto pids = pids_in(task->log());
    ASSERT_EQ(pids.size(), 3u);
    task->stop();
    ASSERT_TRUE(task->wait_finished(30s));
    for (pid_t pid : pids) {
        EXPECT_TRUE(test::killed(pid)) << pid;
    }
}

TEST_F(BackgroundToolTest, ShuttingTheRuntimeDownKillsRunningTasks)
{
    // exec replaces the shell, so the printed id is that of the sleep itself.
    auto task = start("echo $$; exec sleep 1000");
    ASSERT_TRUE(task);
    // Waits for the line's end, so that the id is not read half-written.
    ASSERT_TRUE(task->wait_for_output("\n", 30s));
    const auto pids = pids_in(task->log());
    ASSERT_EQ(pids.size(), 1u);
    runtime_.reset();
    // Killed at once; reaped by the process layer's own thread, a moment later.
    EXPECT_TRUE(test::killed(pids[0]));
    EXPECT_TRUE(test::own_zombies().empty());
}

TEST_F(BackgroundToolTest, ProgramEndKillsRunningTasks)
{
    auto task = start("echo $$; exec sleep 1000");
    ASSERT_TRUE(task);
    ASSERT_TRUE(task->wait_for_output("\n", 30s));
    const auto pids = pids_in(task->log());
    ASSERT_EQ(pids.size(), 1u);
    // Takes no context or list, so it must find the running task by itself. The runtime is still
    // alive here, which lets the wait below see the end.
    stop_all_background_tasks();
    ASSERT_TRUE(task->wait_finished(30s));
    EXPECT_TRUE(is_dead(pids[0]));
}

}  // namespace
}  // namespace kavra::agent::shell
