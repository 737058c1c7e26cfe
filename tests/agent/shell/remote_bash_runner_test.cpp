#include "agent/tools/shell/bash_tool.hpp"
#include "agent/tools/shell/shell_command.hpp"

#include "shell_test_support.hpp"
#include "support/remote/test_sshd.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/remote/remote_run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

#include <mutex>
#include <thread>

// The Bash tool on the program's own remote runner: over a real sshd and over the docker fake.
namespace kavra::agent::shell {
namespace {

using namespace std::chrono_literals;
using test::run_on;

bool exists_now(pid_t pid)
{
    return std::filesystem::exists("/proc/" + std::to_string(pid));
}

class RealRemoteBash : public ::testing::TestWithParam<workspace::RemoteKind> {
protected:
    void SetUp() override
    {
        std::string why;
        sshd_ = kavra::test::shared_sshd(why);
        ASSERT_NE(sshd_, nullptr) << why;
        runner_ = std::make_shared<workspace::ToolsRemoteRunner>(sshd_->tools());
    }

    ShellToolContext context()
    {
        const workspace::RemoteTarget target = GetParam() == workspace::RemoteKind::ssh
            ? sshd_->target()
            : workspace::RemoteTarget{workspace::RemoteKind::docker, "box", {}, {}};
        ShellToolContext c;
        c.executor = runtime_.executor();
        c.target.where =
            RemoteExec{runner_, workspace::RemotePath{target, folder_.path().string()}, runtime_.blocking_executor()};
        c.tasks = std::make_shared<BackgroundTasks>();
        c.timing = test::short_timing();
        return c;
    }

    // The docker fake runs the far side's login shell (bash -lc) here with this process's HOME:
    // a home of the test's own keeps this machine's login scripts out of it, as the test server
    // keeps them out of its logins. Declared before the runtime, so HOME is set before the
    // runtime's threads start and put back after they stop.
    kavra::test::TempDir home_;
    kavra::test::ScopedEnv home_env_{"HOME", home_.path().string()};
    Runtime runtime_{Runtime::Threads{2, 2}};
    kavra::test::TestSshd* sshd_ = nullptr;
    kavra::test::TempDir folder_;
    std::shared_ptr<workspace::ToolsRemoteRunner> runner_;
};

TEST_P(RealRemoteBash, RunsInTheFolderWithoutTheMarker)
{
    const ToolOutcome hi = run_on(runtime_, bash_tool(context(), {{"command", "printf 'a\\r\\nb\\n'; pwd; exit 3"}}));
    EXPECT_EQ(hi.meta["output"], "a\nb\n" + folder_.path().string() + "\n");
    EXPECT_EQ(hi.meta["exitCode"], 3);
    EXPECT_EQ(hi.text.find("__KAVRA"), std::string::npos);
}

TEST_P(RealRemoteBash, TimeOutLeavesNoProcessOfTheGroup)
{
    // The time-out must outlast the ssh login, which on a machine loaded far beyond its cores
    // took more than 15 s: when the login used it all up, once more with a longer one.
    ToolOutcome outcome;
    std::string output;
    for (int timeout : {15000, 90000}) {
        outcome = run_on(runtime_, bash_tool(context(), {{"command", "echo $$; sleep 1000"}, {"timeout", timeout}}));
        output = outcome.meta["output"].get<std::string>();
        if (!output.empty())
            break;
    }
    EXPECT_TRUE(outcome.is_error);
    EXPECT_EQ(output.find("__KAVRA"), std::string::npos);
    const auto pids = test::pids_in(output);
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(test::killed(pids[0]));
}

TEST_P(RealRemoteBash, CancelledCallLeavesNoProcessOfTheGroup)
{
    namespace asio = boost::asio;
    asio::cancellation_signal stop;
    std::mutex mutex;
    std::string live;
    auto c = context();
    c.live = [&](const std::string& text) {
        std::lock_guard lock(mutex);
        live += text;
    };
    auto done = asio::co_spawn(runtime_.executor(), bash_tool(c, {{"command", "echo $$; sleep 1000"}}),
                               asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    std::vector<pid_t> pids;
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(mutex);
        pids = test::pids_in(live);
        return !pids.empty();
    }));
    // The reported process is the far side's shell, running until it is stopped.
    EXPECT_TRUE(exists_now(pids[0]));
    asio::post(runtime_.executor(), [&] { stop.emit(asio::cancellation_type::terminal); });
    EXPECT_TRUE(done.get().is_error);
    EXPECT_TRUE(test::killed(pids[0]));
    std::lock_guard lock(mutex);
    EXPECT_EQ(live.find("__KAVRA"), std::string::npos);
}

TEST_P(RealRemoteBash, StoppedBackgroundTaskLeavesNoProcessOfTheGroup)
{
    auto c = context();
    const ToolOutcome started =
        run_on(runtime_, bash_tool(c, {{"command", "echo $$; sleep 1000"}, {"run_in_background", true}}));
    auto task = c.tasks->find(started.meta["background"].get<std::string>());
    ASSERT_TRUE(task);
    std::vector<pid_t> pids;
    ASSERT_TRUE(test::eventually([&] {
        pids = test::pids_in(task->log());
        return !pids.empty();
    }));
    EXPECT_TRUE(exists_now(pids[0]));
    task->stop();
    EXPECT_TRUE(test::killed(pids[0]));
    EXPECT_EQ(task->log().find("__KAVRA"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Targets, RealRemoteBash,
                         ::testing::Values(workspace::RemoteKind::ssh, workspace::RemoteKind::docker),
                         [](const auto& info) { return info.param == workspace::RemoteKind::ssh ? "ssh" : "docker"; });

}  // namespace
}  // namespace kavra::agent::shell
