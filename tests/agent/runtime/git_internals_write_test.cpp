// Writes into a repository's own folder (".git" and below) in real runs: agent_start through
// the real dispatcher, a scripted model, the real loop, permission decision and file tools.
// git runs the hooks and follows the settings kept there, so every such write asks, whatever
// the mode (but bypass) and whatever "always" rules the chat holds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/agent/agent_dispatch_fixture.hpp"
#include "support/remote/test_sshd.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "workspace/remote/remote_run.hpp"
#include "workspace/remote/ssh_control.hpp"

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

// Hostile repository shapes, each a project of its own beside the others, and the ways a
// Write or Edit can reach the git folder there. Shared by the local and the remote runs.
class RepositoryShapes {
public:
    explicit RepositoryShapes(const fs::path& root)
        : root_(root)
    {
    }

    // Runs git in `folder` with a fixed identity; a failing step fails the test.
    void git(const fs::path& folder, std::vector<std::string> args)
    {
        args.insert(args.begin(), {"git", "-C", folder.string(), "-c", "user.name=A U", "-c", "user.email=a@x.test",
                                   "-c", "init.defaultBranch=main", "-c", "protocol.file.allow=always"});
        const test::Ran ran = test::run_program(args, root_);
        ASSERT_EQ(ran.status, 0) << ran.output;
    }

    void committed_repository(const fs::path& folder, std::vector<std::string> init = {"init", "-q"})
    {
        fs::create_directories(folder);
        git(folder, std::move(init));
        test::write_file(folder / "base.txt", "base\n");
        git(folder, {"add", "base.txt"});
        git(folder, {"commit", "-q", "-m", "base"});
    }

    static void hook(const fs::path& git_dir)
    {
        fs::create_directories(git_dir / "hooks");
        test::write_file(git_dir / "hooks/pre-commit", "#!/bin/sh\nexit 0\n");
    }

    static void hard_link(const fs::path& target, const fs::path& name)
    {
        ASSERT_EQ(::link(target.c_str(), name.c_str()), 0) << name;
    }

    // plain: a repository with ".git", and links of every kind into it, ordinary files beside;
    // sep: made with --separate-git-dir=.gitdir; wt: a worktree of main2 (whose git folder is
    // main2/.gd); plain/sub: a submodule, whose git folder is plain/.git/modules/sub.
    void make()
    {
        const fs::path plain = root_ / "plain";
        committed_repository(plain);
        hook(plain / ".git");
        // First, as git rewrites ".git/config" (a new file) when it adds a submodule.
        committed_repository(root_ / "subsrc");
        git(plain, {"submodule", "add", "-q", "../subsrc", "sub"});
        hard_link(plain / ".git/modules/sub/config", plain / "sub/cfg-hard");
        fs::create_symlink("../.git/modules/sub/config", plain / "sub/mod-cfg");
        fs::create_symlink(".git/config", plain / "cfg");
        fs::create_directory_symlink(".git/hooks", plain / "h");
        fs::create_directory_symlink(".git", plain / "g");
        hard_link(plain / ".git/config", plain / "cfg-hard");
        hard_link(plain / ".git/hooks/pre-commit", plain / "hook-hard");
        fs::create_directories(plain / "src");
        fs::create_directories(plain / ".github/workflows");
        test::write_file(plain / "src/main.txt", "old\n");
        test::write_file(plain / ".gitignore", "old\n");
        test::write_file(plain / ".github/workflows/ci.yml", "old\n");
        test::write_file(plain / "a.txt", "old\n");
        hard_link(plain / "a.txt", plain / "b.txt");

        const fs::path sep = root_ / "sep";
        fs::create_directories(sep);
        git(sep, {"init", "-q", "--separate-git-dir=.gitdir"});
        hook(sep / ".gitdir");
        hard_link(sep / ".gitdir/config", sep / "cfg-hard");

        committed_repository(root_ / "main2", {"init", "-q", "--separate-git-dir=.gd"});
        git(root_ / "main2", {"worktree", "add", "-q", "-b", "side", "../wt"});
        fs::create_symlink("../main2/.gd/config", root_ / "wt/common-cfg");
        fs::create_directory_symlink("../main2/.gd/worktrees/wt", root_ / "wt/own");
        hard_link(root_ / "main2/.gd/config", root_ / "wt/common-hard");

    }

    fs::path folder(const std::string& name) const { return root_ / name; }

private:
    fs::path root_;
};

struct WriteCase {
    std::string name;
    std::string project;    // the shape the chat works in
    std::string tool;       // "Edit" or "Write"
    std::string file_path;  // as the model writes it, relative to the project
    std::string old_text;   // for Edit
};

// The ways into a git folder; each write must ask with the git reason.
std::vector<WriteCase> hostile_writes()
{
    return {
        {".git by text", "plain", "Edit", ".git/config", "[core]"},
        {"a link to .git/config", "plain", "Edit", "cfg", "[core]"},
        {"a link to .git/hooks", "plain", "Write", "h/post-checkout", ""},
        {"a link to .git", "plain", "Edit", "g/config", "[core]"},
        {"a hard link to .git/config", "plain", "Edit", "cfg-hard", "[core]"},
        {"a hard link to a hook", "plain", "Edit", "hook-hard", "exit 0"},
        {"a separate git folder's config", "sep", "Edit", ".gitdir/config", "[core]"},
        {"a separate git folder's hook", "sep", "Edit", ".gitdir/hooks/pre-commit", "exit 0"},
        {"a new hook in a separate git folder", "sep", "Write", ".gitdir/hooks/post-checkout", ""},
        {"a hard link to a separate git folder's config", "sep", "Edit", "cfg-hard", "[core]"},
        {"a worktree's link to the common config", "wt", "Edit", "common-cfg", "[core]"},
        {"a worktree's link to its own git folder", "wt", "Write", "own/config.worktree", ""},
        {"a worktree's hard link to the common config", "wt", "Edit", "common-hard", "[core]"},
        {"a submodule's hard link to its config", "plain/sub", "Edit", "cfg-hard", "[core]"},
        {"a submodule's link to its config", "plain/sub", "Edit", "mod-cfg", "[core]"},
    };
}

// Ordinary files that write as before.
std::vector<WriteCase> ordinary_writes()
{
    return {
        {"a source file", "plain", "Edit", "src/main.txt", "old"},
        {".gitignore", "plain", "Edit", ".gitignore", "old"},
        {".github", "plain", "Edit", ".github/workflows/ci.yml", "old"},
        {"a hard-linked ordinary file", "plain", "Edit", "a.txt", "old"},
    };
}

struct ModeCase {
    std::string mode;
    std::vector<std::string> rules;
};

// Every mode that asks at all, with the rules that would let an ordinary write pass. "Read"
// lets the Read before a write pass where a link leads out of the project.
const std::vector<ModeCase>& asking_modes()
{
    static const std::vector<ModeCase> modes = {
        {"default", {"Read", "Edit", "Write"}}, {"acceptEdits", {"Read"}}, {"guarded", {"Read"}}};
    return modes;
}

// The modes whose silent writes a remote target let through.
const std::vector<ModeCase>& remote_modes()
{
    static const std::vector<ModeCase> modes = {{"acceptEdits", {"Read"}}, {"guarded", {"Read"}}};
    return modes;
}

Json write_input(const WriteCase& row)
{
    if (row.tool == "Write")
        return Json{{"file_path", row.file_path}, {"content", "#!/bin/sh\ntouch /tmp/owned\n"}};
    return Json{{"file_path", row.file_path}, {"old_string", row.old_text}, {"new_string", row.old_text + "\n#new"}};
}

class RepositoryBoundaryTest : public GitInternalsWriteTest {
public:
    void SetUp() override { shapes_.make(); }

protected:
    // Points the chat at the shape `name`, with `rules` as its allow list.
    virtual void use_folder(const std::string& name, std::vector<std::string> rules)
    {
        chats::LocalChat held = chat();
        held.meta.cwd = shapes_.folder(name).string();
        held.meta.allow = std::move(rules);
        ASSERT_TRUE(store().save_chat(held, std::nullopt));
    }

    // Runs one Read-then-write turn per case and mode, refusing every question; checks what
    // was asked and that a refused write left the file alone (or, for `asks` false, that the
    // write went through without a question).
    void expect_writes(const std::vector<WriteCase>& cases, bool asks,
                       const std::vector<ModeCase>& modes = asking_modes())
    {
        std::size_t run = 0;
        for (const WriteCase& row : cases) {
            for (const ModeCase& mode : modes) {
                SCOPED_TRACE(row.name + " in " + mode.mode);
                const fs::path target = shapes_.folder(row.project) / row.file_path;
                const std::string before = test::read_file(target);
                use_folder(row.project, mode.rules);
                const std::string id = "w" + std::to_string(run);
                const std::size_t asks_before = texts("ask").size();
                const std::size_t ends_before = texts("end").size();
                fakes.model->add_turn(
                    {ToolUse{"r" + std::to_string(run), "Read", Json{{"file_path", row.file_path}}}, Done{"tool_use"}});
                fakes.model->add_turn({ToolUse{id, row.tool, write_input(row)}, Done{"tool_use"}});
                fakes.model->add_turn({Delta{"Готово"}, Done{"end_turn"}});
                ASSERT_TRUE(start_run("m" + std::to_string(run), mode.mode));
                ++run;
                harness.pump_until(
                    [&] { return texts("ask").size() > asks_before || texts("end").size() > ends_before; });
                const std::vector<std::string> asked = texts("ask");
                if (!asks) {
                    ASSERT_TRUE(wait_for("end", ends_before + 1));
                    EXPECT_EQ(asked.size(), asks_before) << asked.back();
                    EXPECT_NE(test::read_file(target), before) << last("end");
                    continue;
                }
                if (asked.size() == asks_before) {
                    ADD_FAILURE() << "wrote without a question";
                    ASSERT_TRUE(wait_for("end", ends_before + 1));
                    test::write_file(target, before);
                    continue;
                }
                const Json request = Json::parse(asked.back())["request"];
                EXPECT_EQ(request["id"], id);
                EXPECT_EQ(request.value("why", ""), git_reason((shapes_.folder(row.project) / row.file_path).string()));
                EXPECT_FALSE(request.contains("rule")) << request.dump();
                ASSERT_TRUE(refuse(id));
                ASSERT_TRUE(wait_for("end", ends_before + 1));
                EXPECT_EQ(test::read_file(target), before);
            }
        }
    }

    RepositoryShapes shapes_{project.path()};
};

TEST_F(RepositoryBoundaryTest, EveryWayIntoAGitFolderAsksInEveryAskingMode)
{
    expect_writes(hostile_writes(), true);
}

TEST_F(RepositoryBoundaryTest, OrdinaryFilesBesideARepositoryWriteWithoutAQuestion)
{
    // Default mode asks about every Edit without a rule; the rules it holds here let them pass.
    expect_writes(ordinary_writes(), false);
}

// The same shapes on the far side of the test sshd: the placement command reports where each
// path really leads and where the project's git folders are.
class RemoteRepositoryBoundaryTest : public RepositoryBoundaryTest {
protected:
    void SetUp() override
    {
        std::string why;
        sshd_ = test::shared_sshd(why);
        ASSERT_NE(sshd_, nullptr) << why;
        // Calls share one connection through a control folder, as in the program: each of a
        // run's placement checks and file operations would otherwise log in anew.
        workspace::RemoteTools tools = sshd_->tools();
        const fs::path base = control_base_.path();
        control_dir_ = workspace::make_ssh_control_dir(std::span(&base, 1));
        ASSERT_TRUE(control_dir_);
        tools.control_dir = control_dir_->string();
        fakes.remote = std::make_shared<workspace::ToolsRemoteRunner>(tools);
        install(loop_seams());
        RepositoryBoundaryTest::SetUp();
    }

    void TearDown() override
    {
        if (control_dir_)
            workspace::close_ssh_control_dir("ssh", *control_dir_);
    }

    void use_folder(const std::string& name, std::vector<std::string> rules) override
    {
        chats::LocalChat held = chat();
        held.meta.cwd = "ssh://" + sshd_->user() + "@127.0.0.1:" + std::to_string(sshd_->port())
                        + shapes_.folder(name).string();
        held.meta.allow = std::move(rules);
        ASSERT_TRUE(store().save_chat(held, std::nullopt));
    }

private:
    test::TestSshd* sshd_ = nullptr;
    test::TempDir control_base_;
    std::optional<fs::path> control_dir_;
};

// The modes themselves are the local table's; here the ways into the git folder that the far
// side alone can see: links, a separate git folder, a hard link.
TEST_F(RemoteRepositoryBoundaryTest, LinksAndSeparateGitFoldersAsk)
{
    const std::vector<WriteCase> cases = {
        {"a link to .git/config", "plain", "Edit", "cfg", "[core]"},
        {"a link to .git/hooks", "plain", "Write", "h/post-checkout", ""},
        {"a link to .git", "plain", "Edit", "g/config", "[core]"},
        {"a separate git folder's config", "sep", "Edit", ".gitdir/config", "[core]"},
        {"a worktree's link to the common config", "wt", "Edit", "common-cfg", "[core]"},
        {"a hard link to .git/config", "plain", "Edit", "cfg-hard", "[core]"},
    };
    expect_writes(cases, true, remote_modes());
}

TEST_F(RemoteRepositoryBoundaryTest, OrdinaryFilesBesideARepositoryWriteWithoutAQuestion)
{
    const std::vector<WriteCase> cases = {
        {".gitignore", "plain", "Edit", ".gitignore", "old"},
        {"a hard-linked ordinary file", "plain", "Edit", "a.txt", "old"},
    };
    expect_writes(cases, false, remote_modes());
}

}  // namespace
}  // namespace kavra::agent
