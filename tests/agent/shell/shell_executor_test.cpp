/*
 * Runs Bash, TaskOutput and TaskStop through execute_tool, with fakes in place of a run's host and
 * services. Each call builds a context from the fixture's run parameters, host and state, then
 * waits for the outcome on the runtime. Because these outlive a single call, a background task
 * started by one call can be read and stopped by later ones. use_remote() switches the same
 * fixture to a remote target, so that local and remote results can be compared.
 */
#include "agent/runtime/run.hpp"
#include "agent/runtime/run_params.hpp"
#include "agent/tools/executor.hpp"
#include "agent/tools/shell/background_tasks.hpp"
#include "agent/tools/shell/shell_tool_arms.hpp"
#include "core/url.hpp"

#include "shell_test_support.hpp"
#include "support/agent/fake_services.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

// The three shell tools through the executor, as a run calls them.
namespace kavra::agent::shell {
namespace {

using namespace std::chrono_literals;

// Keeps the text of each emitted event and gives the remaining host calls empty answers. ask()
// returns a default Reply at once, so no call waits for a user.
class RecordingHost final : public RunHost {
public:
    void emit(const AgentEvent& event) override
    {
        // Events may come from the runtime's threads while the test reads them.
        std::lock_guard lock(mutex_);
        events_.push_back(agent_event_text(event));
    }
    boost::asio::awaitable<void> save_message(std::string, RunSnapshot, std::optional<std::string>) override
    {
        co_return;
    }
    boost::asio::awaitable<Reply> ask(Json, std::string) override { co_return Reply{}; }
    void resolve_ask(const std::string&, Reply) override {}
    void remember_rule(std::string) override {}
    void save_todos(Json) override {}
    void sign_out() override {}
    std::vector<std::string> take_steers() override { return {}; }
    bool has_steers() override { return false; }

    std::vector<std::string> events() const
    {
        // The copy is made under the lock, so a caller can loop over it while further events
        // arrive.
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

class ShellExecutorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        params_.chat_id = "c1";
        // The fixture's address keeps message ids apart between fixtures that exist at the same
        // time.
        params_.msg_id = "m-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
        params_.local_folder = folder_.path();
        params_.services = fakes_.make();
    }

    ToolOutcome call(const std::string& name, Json input, const std::string& id = "tu1")
    {
        return call_with(params_, name, std::move(input), id);
    }

    ToolOutcome call_with(const RunParams& params, const std::string& name, Json input, const std::string& id = "tu1")
    {
        // The context refers to the fixture's own state, so output recorded by one call is still
        // there for later checks. run_on returns with the outcome, which keeps these two locals
        // alive while the tool runs.
        ToolCallContext context{params, host_, state_, allow_, mcp_tools_};
        ToolCall tool_call{id, name, std::move(input)};
        return test::run_on(runtime_, execute_tool(context, tool_call));
    }

    void use_remote()
    {
        runner_ = std::make_shared<test::WaitingShRunner>(home_.path().string());
        fakes_.remote = runner_;
        // SetUp built the services before the runner was set, so they are made again here. Without
        // this the parameters would keep services that lack the runner.
        params_.services = fakes_.make();
        params_.remote = workspace::RemotePath{workspace::RemoteTarget{workspace::RemoteKind::ssh, "build"},
                                               folder_.path().string()};
    }

    Runtime runtime_{Runtime::Threads{2, 2}};
    kavra::test::TempDir folder_;
    kavra::test::TempDir home_;
    kavra::test::FakeAgentServices fakes_;
    std::shared_ptr<test::WaitingShRunner> runner_;
    RunParams params_{llm::ProviderTarget{*Url::parse("http://127.0.0.1:9/")}};
    RecordingHost host_;
    RunState state_;
    std::vector<std::string> allow_;
    McpToolTable mcp_tools_;
};

TEST_F(ShellExecutorTest, ForegroundLocalAndRemote)
{
    struct Case {
        const char* name;
        std::string command;
        std::string text;
        int exit_code;
    };
    // The expected texts hold for both targets. Stderr joins the output, and a command without
    // output gets a placeholder line followed by its non-zero exit code.
    const Case cases[] = {
        {"output", "echo hi", "hi\n", 0},
        {"exit code", "exit 3", "(нет вывода)\nКод выхода: 3", 3},
        {"stderr", "echo e >&2", "e\n", 0},
        {"failed chain", "false && echo x", "(нет вывода)\nКод выхода: 1", 1},
    };
    // Local comes first because use_remote() changes the fixture for the rest of the test.
    for (bool remote : {false, true}) {
        if (remote)
            use_remote();
        for (const auto& row : cases) {
            SCOPED_TRACE(std::string(row.name) + (remote ? " (remote)" : " (local)"));
            const ToolOutcome outcome = call("Bash", {{"command", row.command}});
            EXPECT_EQ(outcome.text, row.text);
            // A non-zero exit code is a result for the model to read, not a failure of the tool.
            EXPECT_FALSE(outcome.is_error);
            EXPECT_EQ(outcome.meta["exitCode"], row.exit_code);
        }
    }
}

TEST_F(ShellExecutorTest, MetaAndLiveOutput)
{
    const ToolOutcome outcome = call("Bash", {{"command", "echo hi"}}, "tu-live");
    const std::string meta = dump_compact(outcome.meta);
    // The duration differs from run to run, so only the 12 characters before its value and the
    // fields after it are compared.
    EXPECT_EQ(meta.substr(0, 12), "{\"duration\":");
    EXPECT_NE(meta.find(",\"exitCode\":0,\"output\":\"hi\\n\",\"timedOut\":false}"), std::string::npos) << meta;
    const auto events = host_.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "{\"type\":\"output\",\"chatId\":\"c1\",\"msgId\":\"" + params_.msg_id
                             + "\",\"id\":\"tu-live\",\"text\":\"hi\\n\"}");
    // The live text is also stored in the run's state under the id of the call.
    EXPECT_EQ(state_.snapshot().outputs.at("tu-live"), "hi\n");
}

TEST_F(ShellExecutorTest, RemoteOutputNeverShowsTheMarker)
{
    use_remote();
    const ToolOutcome outcome = call("Bash", {{"command", "printf 'hello\\r\\nworld\\r\\n'"}}, "tu-r");
    EXPECT_EQ(outcome.text, "hello\nworld\n");
    // Live events leave before the final text is built, so the marker has to be gone from them as
    // well.
    for (const auto& event : host_.events())
        EXPECT_EQ(event.find("__KAVRA_PG"), std::string::npos) << event;
    EXPECT_EQ(state_.snapshot().outputs.at("tu-r"), "hello\nworld\n");
}

TEST_F(ShellExecutorTest, BackgroundTaskLifeThroughTheTools)
{
    // The exec replaces the shell with sleep, so the task remains a single process until it is
    // stopped.
    const ToolOutcome started = call("Bash", {{"command", "echo started; exec sleep 1000"}, {"run_in_background", true}});
    ASSERT_FALSE(started.is_error) << started.text;
    const std::string id = started.meta["background"].get<std::string>();
    auto task = params_.background_tasks->find(id);
    ASSERT_TRUE(task);
    // Waiting for the line first makes sure that the next TaskOutput has something new to return.
    ASSERT_TRUE(task->wait_for_output("started\n", 30s));

    const ToolOutcome first = call("TaskOutput", {{"task_id", id}});
    EXPECT_EQ(first.text, "started\n\nЗадача ещё идёт.");
    // TaskOutput returns only what came since the previous read, so a second read at once finds
    // nothing new.
    EXPECT_EQ(call("TaskOutput", {{"task_id", id}}).text, "Нового вывода нет. Задача ещё идёт.");

    const ToolOutcome stopped = call("TaskStop", {{"task_id", id}});
    EXPECT_EQ(stopped.text, "Задача " + id + " остановлена.");
    ASSERT_TRUE(task->wait_finished(30s));
    // 137 is 128 + 9, the shell's way to report an end by SIGKILL. The wait above lets this read
    // see the finished state.
    EXPECT_EQ(call("TaskOutput", {{"task_id", id}}).text, "Нового вывода нет. Задача завершилась, код выхода 137.");
    // A background command sends no live output.
    EXPECT_TRUE(host_.events().empty());
}

TEST_F(ShellExecutorTest, SubAgentsShareTheRunsTasksAndOtherRunsDoNot)
{
    const ToolOutcome started = call("Bash", {{"command", "echo one"}, {"run_in_background", true}});
    ASSERT_FALSE(started.is_error) << started.text;
    const std::string id = started.meta["background"].get<std::string>();
    ASSERT_TRUE(params_.background_tasks->find(id)->wait_finished(30s));

    // The copied parameters point to the same task table, so a sub-agent finds the task by its id.
    const RunParams sub_agent = params_;
    EXPECT_EQ(call_with(sub_agent, "TaskOutput", {{"task_id", id}}).text, "one\n\nЗадача завершилась, код выхода 0.");

    RunParams next_run = params_;
    // A table of its own is what separates another run: the id is valid in the first run and
    // unknown here.
    next_run.background_tasks = make_background_tasks();
    const ToolOutcome unknown = call_with(next_run, "TaskOutput", {{"task_id", id}});
    EXPECT_TRUE(unknown.is_error);
    EXPECT_EQ(unknown.text, "нет фоновой задачи «" + id
                                + "» — фоновых задач в этом ответе нет (их запускает Bash с run_in_background: true)");
}

TEST_F(ShellExecutorTest, UnknownTaskInAnAnswerWithoutTasks)
{
    // No task was started here, so the message quotes the id and says how tasks come about.
    EXPECT_EQ(call("TaskOutput", {{"task_id", "x"}}).text,
              "нет фоновой задачи «x» — фоновых задач в этом ответе нет (их запускает Bash с run_in_background: true)");
}

}  // namespace
}  // namespace kavra::agent::shell
