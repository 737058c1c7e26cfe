// The guard in a guarded run as the program runs it: agent_start through the real dispatcher,
// a scripted model, the real loop and tool-call handling, and a recording Bash arm.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "agent/tools/executor.hpp"
#include "core/json.hpp"
#include "support/agent/agent_dispatch_fixture.hpp"

namespace kavra::agent {
namespace {

using namespace llm::event;
namespace asio = boost::asio;

class GuardedRunTest : public kavra::test::AgentDispatchTest {
protected:
    GuardedRunTest()
        : AgentDispatchTest("Проверь проект")
        , bash_(arm_bash, [this](const ToolCallContext&, const ToolCall& call) -> asio::awaitable<ToolOutcome> {
            {
                std::lock_guard held(mutex_);
                ran_.push_back(call.input.value("command", ""));
            }
            co_return ToolOutcome::ok("готово", Json());
        })
    {
    }

    kavra::test::Outcome reply(const std::string& id, const std::string& decision)
    {
        return harness.invoke("agent_reply", {{"chatId", "c1"}, {"id", id}, {"reply", {{"decision", decision}}}});
    }

    // The request of the n-th question (from 0).
    Json asked(std::size_t n)
    {
        const std::vector<std::string> asks = texts("ask");
        if (n >= asks.size())
            return Json();
        auto event = parse_json(asks[n]);
        return event ? (*event)["request"] : Json();
    }

    std::vector<std::string> ran()
    {
        std::lock_guard held(mutex_);
        return ran_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> ran_;
    ScopedToolArm bash_;
};

TEST_F(GuardedRunTest, AsksWithTheGuardsReasonsAndLetsAllowedCategoriesPass)
{
    const std::string risky = "echo hi > /etc/motd; cat < ~/.ssh/id_rsa";
    // The same two categories in other words: they pass once "always" was answered.
    const std::string same_kinds = "echo hi > /etc/issue; cat ~/.ssh/config";
    fakes.model->add_turn({ToolUse{"tu1", "Bash", Json{{"command", "ls"}}}, Done{"tool_use"}});
    fakes.model->add_turn({ToolUse{"tu2", "Bash", Json{{"command", risky}}}, Done{"tool_use"}});
    fakes.model->add_turn({ToolUse{"tu3", "Bash", Json{{"command", same_kinds}}}, Done{"tool_use"}});
    fakes.model->add_turn({ToolUse{"tu4", "Bash", Json{{"command", "git status"}}}, Done{"tool_use"}});
    fakes.model->add_turn({ToolUse{"tu5", "Bash", Json{{"command", "rm notes.txt"}}}, Done{"tool_use"}});
    fakes.model->add_turn({ToolUse{"tu6", "Bash", Json{{"command", "git push"}}}, Done{"tool_use"}});
    fakes.model->add_turn({Delta{"Готово"}, Done{"end_turn"}});
    ASSERT_TRUE(start("p", Json{{"mode", "guarded"}}).ok());

    ASSERT_TRUE(wait_for("ask"));
    EXPECT_EQ(asked(0)["id"], "tu2");
    EXPECT_EQ(asked(0)["why"], "запись за пределами папки проекта (/etc/motd); чтение секретов (~/.ssh/id_rsa)");
    EXPECT_EQ(asked(0)["rule"], "Guard(запись вне папки проекта|работу с секретами)");
    EXPECT_EQ(ran(), std::vector<std::string>{"ls"});
    ASSERT_TRUE(reply("tu2", "always").ok());

    ASSERT_TRUE(wait_for("ask", 2));
    EXPECT_EQ(asked(1)["id"], "tu5");
    EXPECT_EQ(asked(1)["why"], "удаление файлов");
    EXPECT_EQ(asked(1)["rule"], "Guard(удаление файлов)");
    ASSERT_TRUE(reply("tu5", "allow").ok());

    ASSERT_TRUE(wait_for("ask", 3));
    EXPECT_EQ(asked(2)["id"], "tu6");
    EXPECT_EQ(asked(2)["why"], "отправка в git (push)");
    ASSERT_TRUE(reply("tu6", "allow").ok());

    ASSERT_TRUE(wait_for("end"));
    EXPECT_EQ(texts("ask").size(), 3u);
    EXPECT_EQ(ran(), (std::vector<std::string>{"ls", risky, same_kinds, "git status", "rm notes.txt", "git push"}));
    // The answer is kept with the chat, so the chat's next run starts with it.
    ASSERT_TRUE(harness.pump_until([&] { return !chat().meta.allow.empty(); }));
    EXPECT_EQ(chat().meta.allow, std::vector<std::string>{"Guard(запись вне папки проекта|работу с секретами)"});

    // The chat's next run: the same command passes without a question.
    fakes.model->add_turn({ToolUse{"tu7", "Bash", Json{{"command", risky}}}, Done{"tool_use"}});
    fakes.model->add_turn({Delta{"Снова готово"}, Done{"end_turn"}});
    ASSERT_TRUE(harness
                    .invoke("agent_start", {{"chatId", "c1"},
                                            {"msgId", "m2"},
                                            {"providerId", "p"},
                                            {"model", "mdl"},
                                            {"options", {{"mode", "guarded"}}}})
                    .ok());
    ASSERT_TRUE(wait_for("end", 2));
    EXPECT_EQ(texts("ask").size(), 3u);
    EXPECT_EQ(ran().back(), risky);
}

}  // namespace
}  // namespace kavra::agent
