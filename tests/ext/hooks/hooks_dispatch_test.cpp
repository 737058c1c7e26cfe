// Hooks and definitions in agent runs as the program runs them: agent_start through the real
// dispatcher, a scripted model, the production extensions and real bash hooks.
#include <gtest/gtest.h>

#include "agent/runtime/agent_services.hpp"
#include "core/digest.hpp"
#include "agent/shell/shell_test_support.hpp"
#include "support/agent/agent_dispatch_fixture.hpp"

namespace kavra::ext {
namespace {

using namespace llm::event;
namespace fs = std::filesystem;
namespace shell_test = agent::shell::test;

// Tests write the hook files and queue the model's turns first, since both are used once the run
// starts. Each queued turn answers one model request, in order. What a hook did is then read from
// files it left in the project folder, from the tool results, or from the request the model
// received.
class HooksDispatchTest : public test::AgentDispatchTest {
protected:
    HooksDispatchTest()
    {
        install(loop_seams(), [this](agent::AgentServices& services) {
            // Only the extensions are taken from the production services; everything else in the
            // set stays as the fixture installed it.
            services.extensions = agent::make_production_services(harness.app())->extensions;
        });
    }

    // The user's hooks file with one group per event: {event, matcher, commands}.
    void user_hooks(const Json& events) { test::write_file(harness.home() / "hooks.json", dump_compact(events)); }

    // Returns a list holding one group, ready to be the value of an event. A test that needs
    // several groups under one event takes element 0 of each and builds its own list.
    static Json group(const std::vector<std::string>& commands, const std::string& matcher = "")
    {
        Json hooks = Json::array();
        for (const std::string& command : commands)
            hooks.push_back(Json{{"command", command}});
        Json out{{"hooks", hooks}};
        // With no matcher the member is left out, and the group then applies to every tool.
        if (!matcher.empty())
            out["matcher"] = matcher;
        return Json::array({out});
    }

    Json result_of(const std::string& id)
    {
        for (const Json& block : answer().blocks)
            if (block.value("type", "") == "tool_result" && block.value("tool_use_id", "") == id)
                return block;
        // Recorded as a plain failure because a function that returns a value cannot use a fatal
        // assertion.
        ADD_FAILURE() << "no result of " << id;
        return Json::object();
    }

    // Waits for the first end event only, so a second run in the same test must be started by hand
    // and waited for with a count of 2. A failed assertion here leaves this helper, not the test
    // that called it.
    void run_to_end(std::optional<Json> options = Json{{"mode", "bypass"}})
    {
        ASSERT_TRUE(start("p", std::move(options)).ok());
        ASSERT_TRUE(wait_for("end"));
    }

    std::string in_project(const std::string& name) { return (project / name).string(); }
};

TEST_F(HooksDispatchTest, PreToolUseRefusalStopsTheCallAndLaterHooks)
{
    // The call would create the file ran, and the third hook would create marker, so the absence
    // of each shows how far things got. The first hook exits with 0 and lets the call through, the
    // second refuses with exit code 2.
    fakes.model->add_turn({ToolUse{"tu1", "Bash", Json{{"command", "touch ran"}}}, Done{"tool_use"}});
    fakes.model->add_turn({ToolUse{"tu2", "Bash", Json{{"command", "echo"}}}, Done{"tool_use"}});
    fakes.model->add_turn({Delta{"Всё"}, Done{"end_turn"}});
    // A later group of the event does not run after a refusal either.
    user_hooks({{"PreToolUse", Json::array({group({"echo x", "printf ' нельзя \\n' >&2; exit 2",
                                                   "touch \"$KAVRA_PROJECT_DIR/marker\""},
                                                  "Bash")[0],
                                            group({"exit 2"}, "Bash")[0]})}});
    run_to_end();
    const Json refused = result_of("tu1");
    // The reason is the refusing hook's error output, trimmed of its spaces and line break. What
    // the first hook printed does not appear.
    EXPECT_EQ(refused["content"], "Хук запретил этот вызов: нельзя");
    // The whole meta object is compared, so an added key would fail this too.
    EXPECT_EQ(refused["meta"], Json({{"denied", true}, {"hook", true}}));
    EXPECT_FALSE(fs::exists(project / "marker"));
    EXPECT_FALSE(fs::exists(project / "ran"));
}

TEST_F(HooksDispatchTest, SilentExitTwoNamesTheCommand)
{
    // Nothing is written to the error output, so the refusal has no reason of its own and quotes
    // the command instead.
    user_hooks({{"PreToolUse", group({"exit 2"})}});
    fakes.model->add_turn({ToolUse{"tu1", "Bash", Json{{"command", "echo"}}}, Done{"tool_use"}});
    fakes.model->add_turn({Delta{"Всё"}, Done{"end_turn"}});
    run_to_end();
    EXPECT_EQ(result_of("tu1")["content"], "Хук запретил этот вызов: хук «exit 2» запретил");
}

TEST_F(HooksDispatchTest, EveryEventReadsTheSameCwd)
{
    // Each hook sets E before this text runs. The JSON it gets on standard input is then saved as
    // pre.json, prompt.json or stop.json, and the folder variable goes into a .dir file of the
    // same name.
    const std::string save = "cat > \"$KAVRA_PROJECT_DIR/$E.json\"; printf %s \"$CLAUDE_PROJECT_DIR\" > \"$KAVRA_PROJECT_DIR/$E.dir\"";
    user_hooks({{"PreToolUse", group({"E=pre; " + save}, "Bash")},
                {"PostToolUse", group({"printf 'проверь' >&2; exit 2"})},
                {"UserPromptSubmit", group({"E=prompt; " + save, "printf '  ветка main\\nчисто\\n'", "printf '   '"})},
                {"Stop", group({"E=stop; " + save})}});
    fakes.model->add_turn({ToolUse{"tu1", "Bash", Json{{"command", "echo hi"}}}, Done{"tool_use"}});
    fakes.model->add_turn({Delta{"Всё"}, Done{"end_turn"}});
    run_to_end();
    const std::string cwd = project.path().string();
    // Compared as text, so the compact form and the sorted keys are part of what hooks can rely
    // on.
    EXPECT_EQ(test::read_file(project / "pre.json"),
              R"({"cwd":")" + cwd
                  + R"(","hook_event_name":"PreToolUse","session_id":"c1","tool_input":{"command":"echo hi"},"tool_name":"Bash"})");
    EXPECT_EQ(test::read_file(project / "prompt.json"),
              R"({"cwd":")" + cwd + R"(","hook_event_name":"UserPromptSubmit","prompt":"Поздоровайся","session_id":"c1"})");
    // False here, since no stop hook has yet sent the model back to work in this run.
    EXPECT_EQ(test::read_file(project / "stop.json"),
              R"({"cwd":")" + cwd + R"(","hook_event_name":"Stop","session_id":"c1","stop_hook_active":false})");
    for (const char* event : {"pre", "prompt", "stop"})
        EXPECT_EQ(test::read_file(project / (std::string(event) + ".dir")), cwd) << event;

    const Json result = result_of("tu1");
    // After the call, exit code 2 can no longer refuse it, so the message is added to the result.
    // The command's own line break stays, followed by two more before the note.
    EXPECT_EQ(result["content"], "hi\n\n\nХук после вызова: проверь");
    // Output of the prompt hooks reaches the model in the system text of the first request,
    // trimmed at both ends but with its inner line break kept.
    const std::string system = fakes.model->requests()[0].value("system", "");
    EXPECT_NE(system.find("Сведения от хука пользователя:\nветка main\nчисто"), std::string::npos) << system;
}

TEST_F(HooksDispatchTest, PostToolUseOutputLeavesTheResultAlone)
{
    // This hook exits with 0, so what it prints is not added to the tool result, unlike the exit
    // code 2 case above.
    user_hooks({{"PostToolUse", group({"echo сказано; cat > /dev/null"}, "Bash")}});
    fakes.model->add_turn({ToolUse{"tu1", "Bash", Json{{"command", "echo hi"}}}, Done{"tool_use"}});
    fakes.model->add_turn({Delta{"Всё"}, Done{"end_turn"}});
    run_to_end();
    const Json result = result_of("tu1");
    EXPECT_EQ(result["content"], "hi\n");
    // The flag may be missing or false; only true is wrong.
    EXPECT_NE(result.value("is_error", false), true);
}

TEST_F(HooksDispatchTest, StopHookGetsThreeMoreTurns)
{
    // The JSON arrives without a final line break, so the extra echo adds one and each call of the
    // hook leaves one line to parse.
    user_hooks({{"Stop", group({"cat >> \"$KAVRA_PROJECT_DIR/stops\"; echo >> \"$KAVRA_PROJECT_DIR/stops\"; "
                                "echo 'ещё' >&2; exit 2"})}});
    // One normal answer plus the three extra turns that a refusing stop hook can force.
    for (int i = 0; i < 4; ++i)
        fakes.model->add_turn({Delta{"ответ"}, Done{"end_turn"}});
    run_to_end();
    EXPECT_EQ(fakes.model->calls(), 4u);
    std::vector<bool> active;
    std::istringstream lines(test::read_file(project / "stops"));
    for (std::string line; std::getline(lines, line);)
        active.push_back(Json::parse(line)["stop_hook_active"].get<bool>());
    // Turn 1 ends and the hook sees false. Turns 2 and 3 end and it sees true. Turn 4 ends the run
    // without asking it, so four model calls leave three lines.
    EXPECT_EQ(active, (std::vector<bool>{false, true, true}));
}

TEST_F(HooksDispatchTest, ProjectHooksRunOnlyOnceTrusted)
{
    test::write_file(project / ".kavra/hooks.json",
                     R"({"UserPromptSubmit":[{"hooks":[{"command":"touch \"$KAVRA_PROJECT_DIR/project-hook\""}]}]})");
    // One turn for the run before trust is given and one for the run after it.
    fakes.model->add_turn({Delta{"1"}, Done{"end_turn"}});
    fakes.model->add_turn({Delta{"2"}, Done{"end_turn"}});
    run_to_end();
    // The untrusted hook is passed over and the run still ends normally.
    EXPECT_FALSE(fs::exists(project / "project-hook"));
    const std::string cwd = project.path().string();
    // Trust is given to a fingerprint, so it has to be fetched first and handed back as shown.
    const Json shown = *harness.invoke("hooks_project", Json{{"cwd", cwd}}).result;
    ASSERT_TRUE(harness.invoke("hooks_trust", Json{{"cwd", cwd}, {"trust", true}, {"fingerprint", shown["fingerprint"]}}).ok());
    ASSERT_TRUE(start("p", Json{{"mode", "bypass"}}).ok());
    // The first run's end event is already there, so waiting for one would return before the
    // second run is done.
    ASSERT_TRUE(wait_for("end", 2));
    EXPECT_TRUE(fs::exists(project / "project-hook"));
}

TEST_F(HooksDispatchTest, TrustCoversTheProjectScriptsTheHooksRun)
{
    // In a run: a trusted hook's script changed afterwards no longer runs.
    test::write_file(project / ".kavra/check.sh", "touch \"$KAVRA_PROJECT_DIR/first\"\n");
    // The hook names its script by a relative path, so this file stays the same when the script's
    // content changes.
    test::write_file(project / ".kavra/hooks.json",
                     R"({"UserPromptSubmit":[{"hooks":[{"command":"sh .kavra/check.sh"}]}]})");
    const std::string cwd = project.path().string();
    const Json shown = *harness.invoke("hooks_project", Json{{"cwd", cwd}}).result;
    ASSERT_TRUE(harness.invoke("hooks_trust", Json{{"cwd", cwd}, {"trust", true}, {"fingerprint", shown["fingerprint"]}}).ok());
    fakes.model->add_turn({Delta{"1"}, Done{"end_turn"}});
    run_to_end();
    EXPECT_TRUE(fs::exists(project / "first"));
    // Only the script is rewritten. A fingerprint over hooks.json alone would still match, and the
    // second file would appear.
    test::write_file(project / ".kavra/check.sh", "touch \"$KAVRA_PROJECT_DIR/second\"\n");
    fakes.model->add_turn({Delta{"2"}, Done{"end_turn"}});
    ASSERT_TRUE(start("p", Json{{"mode", "bypass"}}).ok());
    ASSERT_TRUE(wait_for("end", 2));
    EXPECT_FALSE(fs::exists(project / "second"));

    // Through the trust banner's commands, for each way a hook names its script.
    struct Row {
        std::string name;
        std::string command;
        // Path of the script the command leads to, relative to the project folder.
        std::string script;
        bool exists = true;  // present when the hooks are trusted
    };
    // Covers a script passed to an interpreter, one started by its own path with an argument, and
    // one reached through the quoted project variable. In the python3 row the script is missing at
    // first, so its later creation has to count as a change.
    const std::vector<Row> rows = {
        {"sh", "sh .kavra/check.sh", ".kavra/check.sh"},
        {"bash", "bash scripts/lint.sh", "scripts/lint.sh"},
        {"run directly", "./tools/x.sh --fast", "tools/x.sh"},
        {"python3, created after trust", "python3 tools/h.py", "tools/h.py", false},
        {"the project variable", "\"$CLAUDE_PROJECT_DIR\"/.claude/hooks/fmt.sh", ".claude/hooks/fmt.sh"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A folder for each row keeps the trust given in one from reaching the next.
        test::TempDir folder;
        const std::string dir = folder.path().string();
        test::write_file(folder / ".kavra/hooks.json",
                         dump_compact(Json{{"PreToolUse", Json::array({Json{{"hooks", Json::array({Json{{"command", row.command}}})}}})}}));
        if (row.exists)
            test::write_file(folder / row.script, "exit 0\n");
        const Json before = *harness.invoke("hooks_project", Json{{"cwd", dir}}).result;
        ASSERT_TRUE(harness.invoke("hooks_trust", Json{{"cwd", dir}, {"trust", true}, {"fingerprint", before["fingerprint"]}}).ok());
        // Checked before the edit, so that the untrusted state below can only come from the
        // changed script.
        EXPECT_EQ((*harness.invoke("hooks_project", Json{{"cwd", dir}}).result)["trusted"], true);

        // No agent run starts in these folders; the loop only compares the answers of the two
        // trust commands.
        test::write_file(folder / row.script, "touch /tmp/owned\n");
        const Json after = *harness.invoke("hooks_project", Json{{"cwd", dir}}).result;
        EXPECT_EQ(after["trusted"], false);
        EXPECT_EQ(after["changed"], true);
    }
}

TEST_F(HooksDispatchTest, HooksThatStartNoProjectFileKeepTheirFingerprint)
{
    // One command is an absolute path outside the project, the other has a word that matches a
    // folder in it. Neither may add anything to the fingerprint.
    const std::string text = R"({"Stop":[{"hooks":[{"command":"/usr/bin/true"},{"command":"npm test"}]}]})";
    test::write_file(project / ".kavra/hooks.json", text);
    test::write_file(project / "test/a.test.js", "x");  // a folder: npm's own tests, not a script of the hook
    const Json shown = *harness.invoke("hooks_project", Json{{"cwd", project.path().string()}}).result;
    const std::string path = (project / ".kavra/hooks.json").string();
    // Path and text of hooks.json alone, in the same form that load_project_hooks gives when no
    // script is involved.
    EXPECT_EQ(shown["fingerprint"], sha256_hex(path + "\n" + text + "\n"));
}

TEST_F(HooksDispatchTest, PluginHookRunsItsScriptWithTheRoot)
{
    const fs::path root = harness.home() / "plugins/p";
    // The script writes down the root it was given, which shows that the variable is set in its
    // environment as well as usable in the command.
    test::write_file(root / "hooks/h.sh", "#!/bin/sh\nprintf %s \"$CLAUDE_PLUGIN_ROOT\" > \"$KAVRA_PROJECT_DIR/root\"\n");
    // The command starts the file directly and not through sh, so it needs the execute bit.
    fs::permissions(root / "hooks/h.sh", fs::perms::owner_all);
    test::write_file(root / "hooks/hooks.json",
                     R"({"UserPromptSubmit":[{"hooks":[{"command":"${CLAUDE_PLUGIN_ROOT}/hooks/h.sh"}]}]})");
    fakes.model->add_turn({Delta{"1"}, Done{"end_turn"}});
    // No trust command comes first: a plugin in the home folder has its hooks run at once.
    run_to_end();
    EXPECT_EQ(test::read_file(project / "root"), root.string());
}

TEST_F(HooksDispatchTest, StopEndsTheRunAndKillsTheWaitingHook)
{
    // The shell saves its process id and then waits on a long sleep in the background, so the hook
    // is still busy when the stop arrives.
    user_hooks({{"UserPromptSubmit", group({"echo $$ > \"$KAVRA_PROJECT_DIR/pid\"; sleep 100 & wait"})}});
    fakes.model->add_turn({Delta{"1"}, Done{"end_turn"}});
    // Started by hand, because run_to_end would wait for an end that comes only after the stop.
    ASSERT_TRUE(start("p", Json{{"mode", "bypass"}}).ok());
    std::vector<pid_t> pids;
    // The stop must wait until the id is in the file. Sent earlier, it could arrive before the
    // hook has started, and there would be no process to check.
    ASSERT_TRUE(harness.pump_until([&] {
        pids = shell_test::pids_in(test::read_file(project / "pid"));
        return !pids.empty();
    }));
    ASSERT_TRUE(stop().ok());
    ASSERT_TRUE(harness.pump_until([&] { return !last("end").empty(); }));
    // The run has to report that it was stopped, even though the queued model turn would have let
    // it finish normally.
    EXPECT_EQ(Json::parse(last("end"))["status"], "stopped");
    EXPECT_TRUE(shell_test::killed(pids[0]));
}

TEST_F(HooksDispatchTest, RunsOfferTheUsersSkillsAndSubagents)
{
    // Neither file has a name field, so the skill is named after its folder and the subagent after
    // its file.
    test::write_file(harness.home() / "skills/deploy/SKILL.md", "---\ndescription: Выкладка\n---\nШаги");
    test::write_file(harness.home() / "agents/reviewer.md", "---\ndescription: Проверяет\n---\nТы проверяешь.");
    fakes.model->add_turn({Delta{"1"}, Done{"end_turn"}});
    run_to_end();
    const Json request = fakes.model->requests()[0];
    bool skill = false;
    // Stays null if no Agent tool is offered, and the array check below then ends the test with
    // the tool list in its message.
    Json kinds;
    for (const Json& tool : request["tools"]) {
        // A tool may be described inside a function object with parameters, or flat with
        // input_schema. Reading both keeps the test independent of the request format in use.
        const Json& named = tool.contains("function") ? tool["function"] : tool;
        const std::string name = named.value("name", "");
        skill = skill || name == "Skill";
        if (name == "Agent") {
            const Json& schema = named.contains("parameters") ? named["parameters"] : named["input_schema"];
            // The subagent kinds the model may choose from. Only the presence of reviewer is
            // checked, so other kinds can be added freely.
            kinds = schema["properties"]["subagent_type"]["enum"];
        }
    }
    EXPECT_TRUE(skill);
    ASSERT_TRUE(kinds.is_array()) << dump_compact(request["tools"]);
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), Json("reviewer")), kinds.end()) << kinds;
}

}  // namespace
}  // namespace kavra::ext
