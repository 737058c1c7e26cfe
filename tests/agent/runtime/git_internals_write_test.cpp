// Writes into a repository's own folder (".git" and below) in real runs: agent_start through
// the real dispatcher, a scripted model, the real loop, permission decision and file tools.
// git runs the hooks and follows the settings kept there, so every such write asks, whatever
// the mode (but bypass) and whatever "always" rules the chat holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/agent/agent_dispatch_fixture.hpp"

namespace kavra::agent {
namespace {

using namespace llm::event;
namespace fs = std::filesystem;

class GitInternalsWriteTest : public kavra::test::AgentDispatchTest {
protected:
    GitInternalsWriteTest()
        : AgentDispatchTest("Настрой проект")
    {
        fs::create_directories(project.path() / ".git/hooks");
        fs::create_directories(project.path() / "src");
    }

    void set_rules(std::vector<std::string> rules)
    {
        chats::LocalChat held = chat();
        held.meta.allow = std::move(rules);
        ASSERT_TRUE(store().save_chat(held, std::nullopt));
    }

    // Starts the chat's run `msg` in `mode`.
    bool start_run(const std::string& msg, const std::string& mode)
    {
        return harness
            .invoke("agent_start", {{"chatId", "c1"},
                                    {"msgId", msg},
                                    {"providerId", "p"},
                                    {"model", "mdl"},
                                    {"options", {{"mode", mode}}}})
            .ok();
    }

    Json asked(std::size_t n)
    {
        const std::vector<std::string> asks = texts("ask");
        if (n >= asks.size())
            return Json();
        auto event = parse_json(asks[n]);
        return event ? (*event)["request"] : Json();
    }

    bool refuse(const std::string& id)
    {
        return harness
            .invoke("agent_reply", {{"chatId", "c1"}, {"id", id}, {"reply", {{"decision", "deny"}}}})
            .ok();
    }

    std::string in_project(const std::string& relative) { return (project.path() / relative).string(); }
};

std::string git_reason(const std::string& path)
{
    return "правка служебных файлов git (" + path + ")";
}

TEST_F(GitInternalsWriteTest, WritesIntoDotGitAskWithTheGuardsReasonInEveryAskingMode)
{
    // A link inside the project that leads into the repository's folder.
    fs::create_directory_symlink(project.path() / ".git/hooks", project.path() / "hooks");
    struct Row {
        std::string name;
        std::string mode;
        std::vector<std::string> rules;
        std::string file_path;  // as the model writes it
        std::string shown;      // the resolved path the question names
    };
    const std::vector<Row> rows = {
        {"accept edits", "acceptEdits", {}, ".git/hooks/pre-commit", in_project(".git/hooks/pre-commit")},
        {"accept edits with always rules", "acceptEdits", {"Write", "Edit"}, ".git/hooks/pre-commit",
         in_project(".git/hooks/pre-commit")},
        {"default mode with always rules", "default", {"Write", "Edit"}, ".git/config", in_project(".git/config")},
        {"reached through ..", "acceptEdits", {"Write"}, "src/../.git/config", in_project(".git/config")},
        {"another case", "acceptEdits", {"Write"}, ".GIT/hooks/post-checkout", in_project(".GIT/hooks/post-checkout")},
        {"through a link", "acceptEdits", {"Write"}, "hooks/pre-push", in_project("hooks/pre-push")},
        {"guarded with the git category granted", "guarded", {"Guard(изменения истории и веток git)"},
         ".git/hooks/pre-commit", in_project(".git/hooks/pre-commit")},
    };
    std::size_t n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        set_rules(row.rules);
        const std::string id = "w" + std::to_string(n);
        fakes.model->add_turn(
            {ToolUse{id, "Write", Json{{"file_path", row.file_path}, {"content", "#!/bin/sh\ntouch /tmp/owned\n"}}},
             Done{"tool_use"}});
        fakes.model->add_turn({Delta{"Готово"}, Done{"end_turn"}});
        ASSERT_TRUE(start_run("m" + std::to_string(n), row.mode));
        ASSERT_TRUE(wait_for("ask", n + 1));
        const Json request = asked(n);
        EXPECT_EQ(request["id"], id);
        EXPECT_EQ(request.value("why", ""), git_reason(row.shown));
        // No rule is offered: none would let such a write pass later.
        EXPECT_FALSE(request.contains("rule")) << request.dump();
        ASSERT_TRUE(refuse(id));
        ASSERT_TRUE(wait_for("end", n + 1));
        EXPECT_FALSE(fs::exists(project.path() / row.file_path));
        ++n;
    }
}

TEST_F(GitInternalsWriteTest, OrdinaryFilesAndBypassStillWriteWithoutAQuestion)
{
    fakes.model->add_turn({ToolUse{"w0", "Write", Json{{"file_path", "src/main.txt"}, {"content", "x\n"}}},
                           Done{"tool_use"}});
    fakes.model->add_turn({Delta{"Готово"}, Done{"end_turn"}});
    ASSERT_TRUE(start_run("m0", "acceptEdits"));
    ASSERT_TRUE(wait_for("end"));

    fakes.model->add_turn({ToolUse{"w1", "Write", Json{{"file_path", ".git/info/exclude"}, {"content", "*.log\n"}}},
                           Done{"tool_use"}});
    fakes.model->add_turn({Delta{"Готово"}, Done{"end_turn"}});
    ASSERT_TRUE(start_run("m1", "bypass"));
    ASSERT_TRUE(wait_for("end", 2));

    EXPECT_TRUE(texts("ask").empty());
    EXPECT_TRUE(fs::exists(project.path() / "src/main.txt"));
    EXPECT_TRUE(fs::exists(project.path() / ".git/info/exclude"));
}

}  // namespace
}  // namespace kavra::agent
