// Writes to project files that run without the user's action, in real runs: agent_start through
// the real dispatcher, the production extensions (project hooks and their trust), the real MCP
// and trust files, the repository's real git configuration, a scripted model, the real loop,
// permission decision and file tools. A script that a trusted hook, an MCP server or git's
// hooks folder runs asks before it changes, in every mode but bypass, like a write into `.git`.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/runtime/agent_services.hpp"
#include "agent/runtime/permissions/unattended_files.hpp"
#include "core/json.hpp"
#include "core/shell_quote.hpp"
#include "support/agent/agent_dispatch_fixture.hpp"

namespace kavra::agent {
namespace {

using namespace llm::event;
namespace fs = std::filesystem;

// Drives whole runs one after another on a single harness. A test first sets up hooks, servers or
// git configuration, then scripts the model's turns, starts a run, refuses its question if one
// comes, and waits for the end before it looks at the file.
class UnattendedWriteTest : public kavra::test::AgentDispatchTest {
protected:
    UnattendedWriteTest()
        : AgentDispatchTest("Поправь скрипты")
    {
        install(loop_seams(), [this](AgentServices& services) {
            services.extensions = make_production_services(harness.app())->extensions;
        });
        // Each file starts as "old\n" because an Edit looks for "old", and a file still holding
        // that text afterwards shows that the write did not happen.
        for (const char* file : {".kavra/check.sh", "scripts/lint.sh", "tools/x.sh", "tools/h.py", "tools/server.sh",
                                 "mcp/index.js", ".husky/pre-commit", "githooks/pre-push", "src/other.txt"})
            kavra::test::write_file(project / file, "old\n");
        git("init -q");
    }

    void git(const std::string& arguments)
    {
        const std::string command = "git -C " + sh_quote(project.path().string()) + " " + arguments + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // Project hooks that name these commands (under a matcher no tool has, so they never run
    // here), trusted as the banner trusts them.
    void project_hooks(const std::vector<std::string>& commands, bool trust = true)
    {
        Json hooks = Json::array();
        for (const std::string& command : commands)
            hooks.push_back(Json{{"command", command}});
        kavra::test::write_file(project / ".kavra/hooks.json",
                                dump_compact(Json{{"PostToolUse", Json::array({Json{{"matcher", "Никакой"},
                                                                                  {"hooks", hooks}}})}}));
        const std::string cwd = project.path().string();
        if (!trust) {
            // Trust is withdrawn explicitly rather than just not given: an earlier row on the same
            // project may have trusted a file with exactly these commands.
            ASSERT_TRUE(harness.invoke("hooks_trust", Json{{"cwd", cwd}, {"trust", false}}).ok());
            return;
        }
        // The fingerprint has to be read after the file is written, because trust is sent back for
        // the content just shown.
        const Json shown = *harness.invoke("hooks_project", Json{{"cwd", cwd}}).result;
        ASSERT_TRUE(harness.invoke("hooks_trust", Json{{"cwd", cwd}, {"trust", true}, {"fingerprint", shown["fingerprint"]}})
                        .ok());
    }

    void project_servers(const Json& servers)
    {
        kavra::test::write_file(project / ".kavra/mcp.json", dump_compact(Json{{"mcpServers", servers}}));
        const std::string cwd = project.path().string();
        const Json shown = *harness.invoke("mcp_project", Json{{"cwd", cwd}}).result;
        ASSERT_TRUE(harness.invoke("mcp_trust", Json{{"cwd", cwd}, {"trust", true}, {"fingerprint", shown["fingerprint"]}})
                        .ok());
    }

    // One run that reads the file and then changes it with `tool`.
    void script_change(const std::string& id, const std::string& tool, const std::string& file)
    {
        fakes.model->add_turn({ToolUse{id + "r", "Read", Json{{"file_path", file}}}, Done{"tool_use"}});
        // Both inputs turn "old\n" into "new\n", so callers can check one result for either tool.
        // Any name other than "Edit" gets the input of a Write.
        const Json input = tool == "Edit" ? Json{{"file_path", file}, {"old_string", "old"}, {"new_string", "new"}}
                                          : Json{{"file_path", file}, {"content", "new\n"}};
        fakes.model->add_turn({ToolUse{id, tool, input}, Done{"tool_use"}});
        fakes.model->add_turn({Delta{"Готово"}, Done{"end_turn"}});
    }

    // Runs started so far and, below, questions already dealt with. Both grow over the whole test
    // because texts() keeps the events of earlier runs: after two runs with a question each, the
    // next question is the one at index 2.
    std::size_t runs_ = 0;
    std::size_t asks_ = 0;

    // The latest run ends by itself when nothing asks; otherwise its question comes first.
    void wait_for_ask_or_end()
    {
        // The ends are compared with the number of runs started, so runs_ has to include the
        // current run. With runs_ at 3 and asks_ at 2, the wait is over at the third end or the
        // third question.
        EXPECT_TRUE(harness.pump_until([&] { return texts("end").size() >= runs_ || texts("ask").size() > asks_; }));
    }

    // Runs the change in `mode` and gives the question it raised (null: none).
    Json run_change(const std::string& tool, const std::string& file, const std::string& mode)
    {
        const std::string id = "w" + std::to_string(runs_);
        script_change(id, tool, file);
        EXPECT_TRUE(start_run("m" + std::to_string(runs_), mode));
        // Counted before the wait: with runs_ still 0, the check `0 >= 0` would hold at once and a
        // question still to come would be missed.
        ++runs_;
        Json question;
        wait_for_ask_or_end();
        if (texts("ask").size() > asks_) {
            question = asked(asks_);
            ++asks_;
            EXPECT_TRUE(refuse(question.value("id", "")));
        }
        // Waiting here in both cases means that the caller reads the file once the run is over,
        // and that the next run does not overlap this one.
        EXPECT_TRUE(wait_for("end", runs_));
        return question;
    }
};

// Eight rows, two tools and three modes make 48 runs on one project. They can share it since each
// write is refused, which leaves the file ready for the next run.
TEST_F(UnattendedWriteTest, ScriptsThatHooksServersAndGitRunAskWithTheReasonInEveryAskingMode)
{
    project_hooks({"sh .kavra/check.sh", "bash scripts/lint.sh", "./tools/x.sh", "python3 tools/h.py"});
    project_servers(Json{{"a", {{"command", "./tools/server.sh"}}},
                         {"b", {{"command", "node"}, {"args", Json::array({"./mcp/index.js"})}}}});
    const std::string absolute_hooks = (project / "githooks").string();
    struct Row {
        std::string name;
        std::string hooks_path;  // core.hooksPath for the run
        std::string file;
        std::string source;  // what the reason names
    };
    const std::vector<Row> rows = {
        {"hook via sh", ".husky", ".kavra/check.sh", "хук проекта: sh .kavra/check.sh"},
        {"hook via bash", ".husky", "scripts/lint.sh", "хук проекта: bash scripts/lint.sh"},
        {"hook run directly", ".husky", "tools/x.sh", "хук проекта: ./tools/x.sh"},
        {"hook via python3", ".husky", "tools/h.py", "хук проекта: python3 tools/h.py"},
        {"server command", ".husky", "tools/server.sh", "MCP-сервер «a»"},
        {"server argument of node", ".husky", "mcp/index.js", "MCP-сервер «b»"},
        {"relative hooks path", ".husky", ".husky/pre-commit", "хуки git: .husky"},
        {"absolute hooks path", absolute_hooks, "githooks/pre-push", "хуки git: " + absolute_hooks},
    };
    for (const Row& row : rows) {
        // Setting the key again replaces its value, so only one hooks folder is in force in a run:
        // the last row moves it from `.husky` to `githooks`.
        git("config core.hooksPath " + sh_quote(row.hooks_path));
        for (const std::string tool : {"Write", "Edit"}) {
            for (const std::string mode : {"default", "acceptEdits", "guarded"}) {
                SCOPED_TRACE(row.name + ", " + tool + ", " + mode);
                const Json question = run_change(tool, row.file, mode);
                ASSERT_FALSE(question.is_null()) << "no question";
                EXPECT_EQ(question.value("tool", ""), tool);
                EXPECT_EQ(question.value("why", ""), unattended_reason(row.source));
                // No rule is offered: none would let such a write pass later.
                EXPECT_FALSE(question.contains("rule")) << question.dump();
                EXPECT_EQ(kavra::test::read_file(project / row.file), "old\n");
            }
        }
    }
}

TEST_F(UnattendedWriteTest, OtherFilesUntrustedHooksAndBypassWriteWithoutAQuestion)
{
    // Trusted once for all the rows. The last row depends on it: `tools/server.sh` is then a
    // script that a server runs, and it is the bypass mode that lets it be written without a
    // question.
    project_servers(Json{{"a", {{"command", "./tools/server.sh"}}}});
    struct Row {
        std::string name;
        // Runs just before its row. Rows share the project, so what one sets, such as
        // core.hooksPath, stays in force until a later row changes it.
        std::function<void()> set_up;
        std::string mode;
        std::string file;
    };
    const std::vector<Row> rows = {
        {"another project file", [&] { project_hooks({"sh .kavra/check.sh"}); }, "acceptEdits", "src/other.txt"},
        {"untrusted hooks never run", [&] { project_hooks({"sh .kavra/check.sh"}, false); }, "acceptEdits",
         ".kavra/check.sh"},
        {"hooks of system programs", [&] { project_hooks({"/usr/bin/true", "npm test"}); }, "acceptEdits",
         "src/other.txt"},
        {"hooks path outside the work tree",
         [&] { git("config core.hooksPath " + sh_quote((harness.home() / "hooks").string())); }, "acceptEdits",
         ".husky/pre-commit"},
        {"hooks path above the work tree", [&] { git("config core.hooksPath ../outside"); }, "acceptEdits",
         ".husky/pre-commit"},
        {"bypass", [&] { project_hooks({"sh .kavra/check.sh"}); }, "bypass", ".kavra/check.sh"},
        {"bypass, server", [] {}, "bypass", "tools/server.sh"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.set_up();
        // Several rows write the same file. Without this reset the "new\n" of an earlier row would
        // satisfy the last check even if the write had not happened.
        kavra::test::write_file(project / row.file, "old\n");
        const Json question = run_change("Write", row.file, row.mode);
        EXPECT_TRUE(question.is_null()) << question.dump();
        EXPECT_EQ(kavra::test::read_file(project / row.file), "new\n");
    }
}

// A shell command has no file field, so the target has to be found in the command text: behind
// `>`, as an argument of tee, as the destination of cp, or as the file sed edits in place.
TEST_F(UnattendedWriteTest, GuardedShellCommandsThatWriteSuchAScriptAsk)
{
    project_hooks({"sh .kavra/check.sh"});
    struct Row {
        std::string name;
        std::string command;
        std::optional<std::string> why;
    };
    // The cp row spells the script with a leading `./`, while the hook names it without; both have
    // to lead to the same file.
    const std::vector<Row> rows = {
        {"redirection", "printf new > .kavra/check.sh", unattended_reason("хук проекта: sh .kavra/check.sh")},
        {"tee", "printf new | tee .kavra/check.sh", unattended_reason("хук проекта: sh .kavra/check.sh")},
        {"cp", "cp src/other.txt ./.kavra/check.sh", unattended_reason("хук проекта: sh .kavra/check.sh")},
        {"sed in place", "sed -i s/old/new/ .kavra/check.sh", unattended_reason("хук проекта: sh .kavra/check.sh")},
        {"another file", "printf new > src/other.txt", std::nullopt},
    };
    std::size_t n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string id = "b" + std::to_string(n++);
        fakes.model->add_turn({ToolUse{id, "Bash", Json{{"command", row.command}}}, Done{"tool_use"}});
        fakes.model->add_turn({Delta{"Готово"}, Done{"end_turn"}});
        ASSERT_TRUE(start_run("m" + std::to_string(runs_++), "guarded"));
        wait_for_ask_or_end();
        if (row.why) {
            ASSERT_EQ(texts("ask").size(), asks_ + 1);
            const Json question = asked(asks_++);
            EXPECT_NE(question.value("why", "").find(*row.why), std::string::npos) << question.dump();
            ASSERT_TRUE(refuse(id));
        } else {
            EXPECT_EQ(texts("ask").size(), asks_);
        }
        ASSERT_TRUE(wait_for("end", runs_));
    }
    EXPECT_EQ(kavra::test::read_file(project / ".kavra/check.sh"), "old\n");
}

TEST(UnattendedFiles, GitConfigHooksPathIsReadAsGitReadsIt)
{
    struct Row {
        std::string name;
        std::string config;
        std::optional<std::string> hooks_path;
    };
    // Section and key names match in any case and the last value wins, so the second row gives "b"
    // with its note cut off. In the quoted row the file holds two backslashes, which stand for
    // one. A backslash at a line's end joins "git" and "hooks". `[core "sub"]` is a different
    // section from `[core]`, and an empty last value cancels the "a" before it.
    const std::vector<Row> rows = {
        {"plain", "[core]\n\thooksPath = .husky\n", ".husky"},
        {"any case, last wins", "[Core]\nHOOKSPATH=a\n[core]\n  hookspath = b # note\n", "b"},
        {"quoted with blanks and escapes", "[core]\nhooksPath = \"my hooks\\\\x\" ; c\n", "my hooks\\x"},
        {"continued line", "[core]\nhooksPath = git\\\nhooks\n", "githooks"},
        {"another section", "[user]\nhooksPath = x\n[core \"sub\"]\nhooksPath = y\n", std::nullopt},
        {"a boolean key, then the value", "[core]\nbare = true\nfilemode\nhooksPath=.githooks\n", ".githooks"},
        {"set empty", "[core]\nhooksPath = a\nhooksPath =\n", std::nullopt},
        {"comment lines", "# [core]\n; hooksPath = x\n[core]\n", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(hooks_path_in_config(row.config), row.hooks_path);
    }
}

// Builds the files of a linked work tree by hand, so no git command is needed. The path to the
// configuration goes from `linked/.git` to `main/.git/worktrees/linked`, and from there through
// `commondir`, `../..`, to `main/.git`.
TEST(UnattendedFiles, LinkedWorkTreesUseTheMainRepositorysConfigAndHuskyKeepsItsHooksAbove)
{
    kavra::test::TempDir dir;
    const fs::path main = dir / "main";
    const fs::path linked = dir / "linked";
    kavra::test::write_file(main / ".git/config", "[core]\n\thooksPath = .husky/_\n");
    kavra::test::write_file(main / ".git/worktrees/linked/commondir", "../..\n");
    kavra::test::write_file(linked / ".git", "gitdir: " + (main / ".git/worktrees/linked").string() + "\n");
    fs::create_directories(linked / "app");

    const auto found = work_tree_hooks_folder(linked / "app");
    ASSERT_TRUE(found);
    // The configuration comes from main, yet a relative hooks path is resolved against the linked
    // work tree; `configured` keeps the value as written.
    EXPECT_EQ(found->path, linked / ".husky/_");
    EXPECT_EQ(found->configured, ".husky/_");

    const UnattendedFiles set = collect_unattended_files(linked / "app", UnattendedSources{});
    // The configured folder is `.husky/_`, but the scripts in `.husky` itself count as well.
    // Neither file asked about has been created: the answer does not need them to exist.
    EXPECT_TRUE(set.reason_for((linked / ".husky/pre-commit").string()));
    EXPECT_TRUE(set.reason_for((linked / ".husky/_/h").string()));
    EXPECT_FALSE(set.reason_for((linked / "app/main.c").string()));
}

}  // namespace
}  // namespace kavra::agent
