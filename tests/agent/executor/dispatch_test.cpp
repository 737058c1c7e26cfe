// Tool calls as the program runs them: agent_start through the real dispatcher, a scripted
// model, the real loop and tool-call handling, and a recording Bash arm.
#include <gtest/gtest.h>

#include <atomic>

#include "agent/tools/executor.hpp"
#include "support/agent/agent_dispatch_fixture.hpp"

namespace kavra::agent {
namespace {

using namespace llm::event;
namespace asio = boost::asio;

class ToolCallDispatchTest : public kavra::test::AgentDispatchTest {
protected:
    // The arm's lambda reaches the counter through this. The counter is declared before the arm,
    // so it is built first and destroyed last.
    ToolCallDispatchTest()
        : AgentDispatchTest("Скажи hi")
        , bash_(arm_bash, [this](const ToolCallContext&, const ToolCall& call) -> asio::awaitable<ToolOutcome> {
            ++bash_calls;
            co_return ToolOutcome::ok("вывод: " + call.input.value("command", ""), Json());
        })
    {
    }

    // The answer goes through the agent_reply command, as the user's would, so the outcome also
    // carries the error text given to an answer that comes too late.
    kavra::test::Outcome reply(const std::string& id, const std::string& decision)
    {
        return harness.invoke("agent_reply", {{"chatId", "c1"}, {"id", id}, {"reply", {{"decision", decision}}}});
    }

    // Atomic, so a test can read it while a run is still going, whichever thread executes the arm.
    std::atomic<int> bash_calls{0};

private:
    ScopedToolArm bash_;
};

// Two turns make the same call under different ids. The first waits at its question until "always"
// arrives; the second is covered by the stored rule, hence one question and two Bash calls.
TEST_F(ToolCallDispatchTest, AlwaysAnswerStoresTheRuleAndTheSameCallRunsWithoutAsking)
{
    fakes.model->add_turn({ToolUse{"tu1", "Bash", Json{{"command", "echo hi"}}}, Done{"tool_use"}});
    fakes.model->add_turn({ToolUse{"tu2", "Bash", Json{{"command", "echo hi"}}}, Done{"tool_use"}});
    fakes.model->add_turn({Delta{"Готово"}, Done{"end_turn"}});
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(wait_for("ask"));
    // The whole event is compared as text, so an extra or renamed field fails too; only the
    // project path is spliced in. For "echo hi" the proposed rule covers the command word with any
    // arguments: Bash(echo:*).
    EXPECT_EQ(texts("ask"), std::vector<std::string>{
                                R"x({"type":"ask","chatId":"c1","msgId":"m1","request":{"cwd":")x" + project.path().string()
                                + R"x(","id":"tu1","input":{"command":"echo hi"},"rule":"Bash(echo:*)","tool":"Bash"}})x"});
    EXPECT_EQ(bash_calls.load(), 0);
    ASSERT_TRUE(reply("tu1", "always").ok());
    ASSERT_TRUE(wait_for("end"));
    EXPECT_EQ(texts("end").back(), R"({"type":"end","chatId":"c1","msgId":"m1","status":"done","error":null,"notes":[]})");
    EXPECT_EQ(texts("ask").size(), 1u);
    EXPECT_EQ(bash_calls.load(), 2);
    EXPECT_EQ(texts("running").front(), R"({"type":"running","chatId":"c1","msgId":"m1","id":"tu1"})");

    // The rule is stored with the chat once (in the background).
    ASSERT_TRUE(harness.pump_until([&] { return !chat().meta.allow.empty(); }));
    EXPECT_EQ(chat().meta.allow, std::vector<std::string>{"Bash(echo:*)"});

    const auto m1 = answer();
    EXPECT_EQ(m1.status, "done");
    EXPECT_EQ(m1.content, "Готово");
    // Counted so that a missing result fails the test instead of leaving the loop with nothing to
    // check.
    std::size_t results = 0;
    for (const Json& block : m1.blocks)
        if (block.value("type", "") == "tool_result") {
            ++results;
            EXPECT_NE(dump_compact(block).find("вывод: echo hi"), std::string::npos) << dump_compact(block);
        }
    EXPECT_EQ(results, 2u);
}

TEST_F(ToolCallDispatchTest, SwitchingToBypassAnswersTheOpenQuestion)
{
    // The second turn hangs after its first text, which keeps the run alive. The late answer below
    // therefore meets a run that has closed its question, not one that has ended.
    fakes.model->add_turn({ToolUse{"tu1", "Bash", Json{{"command", "make"}}}, Done{"tool_use"}});
    fakes.model->add_turn({Delta{"Собрано"}, kavra::test::HangUntilCancelled{}});
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(wait_for("ask"));
    ASSERT_TRUE(harness.invoke("agent_set_mode", {{"chatId", "c1"}, {"mode", "bypass"}}).ok());
    // The text comes from the second turn, so once it arrives the Bash call of the first turn is
    // over and its count can be checked.
    ASSERT_TRUE(wait_for("delta"));
    EXPECT_EQ(texts("answered"), std::vector<std::string>{R"({"type":"answered","chatId":"c1","msgId":"m1","id":"tu1"})"});
    EXPECT_EQ(bash_calls.load(), 1);
    // The run answered the question itself; the user's late answer finds nothing to answer.
    auto late = reply("tu1", "deny");
    EXPECT_EQ(late.error, std::optional<std::string>("на этот запрос уже ответили"));
    ASSERT_TRUE(stop().ok());
    ASSERT_TRUE(wait_for("end"));
}

}  // namespace
}  // namespace kavra::agent
