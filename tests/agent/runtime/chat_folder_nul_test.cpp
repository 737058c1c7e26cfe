// A chat file edited by hand with a NUL in its folder: every tool would take the folder cut at
// the NUL ("P\0/sub" as "P"), so agent_start through the real dispatcher refuses the run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/agent/agent_dispatch_fixture.hpp"

namespace kavra::agent {
namespace {

using namespace llm::event;
using namespace std::string_literals;

class ChatFolderNulTest : public kavra::test::AgentDispatchTest {
protected:
    ChatFolderNulTest()
        : AgentDispatchTest("Запусти")
    {
    }
};

TEST_F(ChatFolderNulTest, ARunInAFolderWithANulDoesNotStart)
{
    std::filesystem::create_directories(project.path() / "sub");
    chats::LocalChat held = chat();
    held.meta.cwd = project.path().string() + "\0/sub"s;
    ASSERT_TRUE(store().save_chat(held, std::nullopt));
    // Had it run, the command would have left its marker in the folder before the NUL.
    fakes.model->add_turn({ToolUse{"tu1", "Bash", Json{{"command", "touch marker"}}}, Done{"tool_use"}});
    fakes.model->add_turn({Delta{"готово"}, Done{"end_turn"}});
    auto started = start("p", Json{{"mode", "bypass"}});
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error, "в папке проекта этого чата нулевой символ — выберите папку заново");
    EXPECT_TRUE(fakes.model->requests().empty());
    EXPECT_FALSE(std::filesystem::exists(project.path() / "marker"));

    // The same chat with its folder mended runs.
    held.meta.cwd = project.path().string();
    ASSERT_TRUE(store().save_chat(held, std::nullopt));
    ASSERT_TRUE(start("p", Json{{"mode", "bypass"}}).ok());
    ASSERT_TRUE(wait_for("end"));
    EXPECT_TRUE(std::filesystem::exists(project.path() / "marker"));
}

}  // namespace
}  // namespace kavra::agent
