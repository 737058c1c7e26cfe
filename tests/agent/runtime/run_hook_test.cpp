// Hooks run as real bash commands.
#include "agent/runtime/run_hook.hpp"

#include <gtest/gtest.h>

#include "agent/shell/shell_test_support.hpp"
#include "agent/tools/paths.hpp"
#include "agent/tools/shell/shell_command.hpp"
#include "core/runtime.hpp"
#include "support/temp_dir.hpp"

namespace kavra::agent {
namespace {

using ext::HookEntry;
using ext::HookOutcome;

namespace shell_test = agent::shell::test;

// The limit is in seconds; tests that mean to reach it pass 1 instead of the default.
HookEntry hook(std::string command, std::uint16_t timeout_s = 60)
{
    HookEntry entry;
    entry.event = "PreToolUse";
    entry.command = std::move(command);
    entry.timeout_s = timeout_s;
    return entry;
}

class RunHookTest : public ::testing::Test {
protected:
    // Waits for all the hooks and returns their joint outcome. The temporary folder serves as the
    // project folder, which is why hooks can leave files there for the test to read.
    HookOutcome run(std::vector<HookEntry> entries, Json input = Json::object())
    {
        return shell_test::run_on(runtime, run_hook(std::move(entries), std::move(input), folder.path(),
                                                    shell_test::short_timing()));
    }

    Runtime runtime;
    test::TempDir folder;
};

TEST_F(RunHookTest, ExitTwoBlocksAndStopsTheRest)
{
    // The third hook would create this file, so its absence shows that the hook never ran.
    const auto marker = folder / "marker";
    HookOutcome outcome = run({hook("echo x"), hook("printf ' нельзя \\n' >&2; exit 2"),
                               hook("touch '" + marker.string() + "'")});
    EXPECT_EQ(outcome.context, "x\n");
    ASSERT_TRUE(outcome.block);
    // The reason is what the hook wrote to stderr, trimmed: " нельзя \n" becomes "нельзя".
    EXPECT_EQ(*outcome.block, "нельзя");
    EXPECT_FALSE(std::filesystem::exists(marker));

    // With nothing on stderr, the reason is built from the command text.
    HookOutcome silent = run({hook("exit 2")});
    EXPECT_EQ(silent.block, std::optional<std::string>("хук «exit 2» запретил"));
}

TEST_F(RunHookTest, ContextTakesTrimmedOutputOfCleanExits)
{
    // Each hook that counts adds its trimmed output and one line break. The blank output adds
    // nothing, and the third is dropped for its exit code 1 although it printed. The last prints
    // two bytes that are not valid UTF-8, and each becomes one U+FFFD.
    HookOutcome outcome = run({hook("printf '  ветка main\\nчисто \\n\\n'"), hook("printf '   '"),
                               hook("echo skipped; exit 1"), hook("printf '\\377\\376'")});
    EXPECT_EQ(outcome.context, "ветка main\nчисто\n\xEF\xBF\xBD\xEF\xBF\xBD\n");
    EXPECT_FALSE(outcome.block);
}

TEST_F(RunHookTest, InputEnvironmentAndFolder)
{
    // Saves stdin and the environment to files, so they can be compared exactly; printed output
    // would come back trimmed.
    const std::string save = R"(cat > "$KAVRA_PROJECT_DIR/in.json"; printf '%s\n%s\n%s' "$CLAUDE_PROJECT_DIR" "$PWD" "$X" > "$KAVRA_PROJECT_DIR/env")";
    HookEntry entry = hook(save);
    entry.env = {{"X", "plugin"}};
    const Json input = hook_input_json("PreToolUse", "c1", folder.path().string(),
                                       Json{{"tool_name", "Bash"}, {"tool_input", {{"command", "echo hi"}}}});
    run({entry}, input);
    EXPECT_EQ(test::read_file(folder / "in.json"),
              R"({"cwd":")" + folder.path().string()
                  + R"(","hook_event_name":"PreToolUse","session_id":"c1","tool_input":{"command":"echo hi"},"tool_name":"Bash"})");
    EXPECT_EQ(test::read_file(folder / "env"), folder.path().string() + "\n" + folder.path().string() + "\nplugin");
}

TEST_F(RunHookTest, EventMembersWinOverCommonOnes)
{
    // Both the common part and the event give a cwd; "/other" must replace "/p".
    const Json input = hook_input_json("Stop", "c1", "/p", Json{{"cwd", "/other"}, {"stop_hook_active", true}});
    EXPECT_EQ(dump_compact(input), R"({"cwd":"/other","hook_event_name":"Stop","session_id":"c1","stop_hook_active":true})");
}

TEST_F(RunHookTest, AMissingFolderRunsInHome)
{
    EXPECT_EQ(hook_working_folder(folder / "absent"), agent::user_home_dir());
    EXPECT_EQ(hook_working_folder(folder.path()), folder.path());
}

TEST_F(RunHookTest, TimedOutHooksAreSkippedAndTheirGroupKilled)
{
    const auto pids = folder / "pids";
    // The hook writes down the pid of its background child and its own, then sleeps past the
    // one-second limit. The second hook must still run and give "y".
    HookOutcome outcome = run({hook("sleep 100 & echo $! > '" + pids.string() + "'; echo $$ >> '" + pids.string()
                                        + "'; sleep 100",
                                    1),
                               hook("printf y")});
    EXPECT_EQ(outcome.context, "y\n");
    const std::vector<pid_t> started = shell_test::pids_in(test::read_file(pids));
    // Checked first, since a loop over an empty list would pass without testing anything.
    ASSERT_EQ(started.size(), 2u);
    for (pid_t pid : started)
        EXPECT_TRUE(shell_test::killed(pid)) << pid;
}

TEST_F(RunHookTest, AHookThatNeverReadsALargeInputIsKilledAtItsLimit)
{
    // A mebibyte is more than a pipe holds by default, so the writer cannot finish while the hook
    // reads nothing. The second hook takes three bytes and exits with the rest unread, and its
    // output must still count.
    const Json input{{"tool_input", {{"content", std::string(1 << 20, 'x')}}}};
    HookOutcome outcome = run({hook("sleep 100", 1), hook("head -c 3 >/dev/null; echo read")}, input);
    EXPECT_EQ(outcome.context, "read\n");
}

TEST_F(RunHookTest, ABackgroundChildHoldingThePipesDoesNotHoldTheRun)
{
    // The background sleep inherits the output pipe, so waiting for the pipe to close would take
    // 100 seconds, though the shell itself exits at once.
    HookOutcome outcome = run({hook("(sleep 100) & echo ok")});
    EXPECT_EQ(outcome.context, "ok\n");
}

TEST_F(RunHookTest, HugeOutputIsClippedWhileStreaming)
{
    HookOutcome outcome = run({hook("head -c 100000000 /dev/zero | tr '\\0' a")});
    // The first and last 5000 characters are kept: 100000000 - 5000 - 5000 = 99990000 left out.
    EXPECT_EQ(outcome.context, std::string(5000, 'a') + "\n… [пропущено 99990000 символов] …\n" + std::string(5000, 'a')
                                   + "\n");
}

TEST_F(RunHookTest, AHookThatCannotStartIsSkipped)
{
    // This is a reference to shared settings, so the old values are put back before the checks and
    // other tests find their shells again.
    auto& programs = agent::shell::shell_programs();
    const auto saved = programs;
    programs.bash = "/nonexistent/bash";
    programs.sh = "/nonexistent/sh";
    // Had the command started, exit code 2 would have blocked; an empty block therefore shows that
    // it was skipped.
    HookOutcome outcome = run({hook("exit 2")});
    programs = saved;
    EXPECT_FALSE(outcome.block);
    EXPECT_EQ(outcome.context, "");
}

}  // namespace
}  // namespace kavra::agent
