// Stopping a run while its Bash call waits: agent_start and agent_stop through the real
// dispatcher, a scripted model and the real shell tool.
#include "shell_test_support.hpp"
#include "support/agent/agent_dispatch_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavra::agent {
namespace {

using namespace llm::event;

class AgentStopShellTest : public test::AgentDispatchTest {
protected:
    AgentStopShellTest()
        : AgentDispatchTest("Запусти")
    {
    }

    // The text of every `output` event so far, joined.
    std::string live_output()
    {
        std::string all;
        for (const std::string& payload : texts("output")) {
            const Json event = Json::parse(payload, nullptr, false);
            if (event.is_object())
                all += event.value("text", "");
        }
        return all;
    }
};

TEST_F(AgentStopShellTest, StopKillsTheWaitingCommandsTree)
{
    const std::string script = "sleep 1000 & echo $!; setsid sleep 1000 & echo $!; echo $$; sleep 1000";
    fakes.model->add_turn({ToolUse{"tu1", "Bash", Json{{"command", script}}}, Done{"tool_use"}});
    ASSERT_TRUE(start("p", Json{{"mode", "bypass"}}).ok());
    std::vector<pid_t> pids;
    ASSERT_TRUE(harness.pump_until([&] {
        pids = shell::test::pids_in(live_output());
        return pids.size() >= 3;
    }));
    ASSERT_TRUE(stop().ok());
    ASSERT_TRUE(harness.pump_until([&] { return !last("end").empty(); }));
    EXPECT_EQ(Json::parse(last("end"))["status"], "stopped");
    for (pid_t pid : pids) {
        EXPECT_TRUE(shell::test::killed(pid)) << pid;
    }
    EXPECT_TRUE(shell::test::own_zombies().empty());
}

}  // namespace
}  // namespace kavra::agent
