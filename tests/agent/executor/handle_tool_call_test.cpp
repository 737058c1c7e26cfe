/*
 * Follows a tool call through early refusals, the permission decision, a question to the user,
 * hooks and the arm that does the work. Where a question is expected, start() leaves the call
 * pending, the test answers through host.reply or publishes another mode, and finish() drives the
 * call to its outcome; call() does it all in one go. Recording arms show whether the work was
 * reached at all. The mode, the allow list, the hooks and the host's records last for a whole
 * test, so one call's answer can decide the next, and loops over rows must reset what they
 * compare.
 */
#include "agent/runtime/handle_tool_call.hpp"

#include <gtest/gtest.h>

#include "agent/runtime/permissions/permissions.hpp"
#include "tool_call_fixture.hpp"

namespace kavra::agent::test {
namespace {

using HandleToolCall = ToolCallFixture;

// Plan mode's refusal of a change or a command, as the model reads it.
constexpr std::string_view plan_refusal_of_changes =
    "Сейчас режим плана: менять файлы и выполнять команды нельзя. Изучи всё нужное через Read, Glob и Grep, "
    "затем вызови ExitPlanMode с планом — после одобрения режим сменится.";

TEST_F(HandleToolCall, AsksInDefaultModeAndAlwaysStoresTheRuleOnce)
{
    RecordingArm bash;
    ScopedToolArm arm(arm_bash, bash.arm("hi"));

    auto pending = start("Bash", Json{{"command", "echo hi"}});
    ASSERT_EQ(host.asked.size(), 1u);
    EXPECT_EQ(host.events_of("ask"),
              std::vector<std::string>{R"x({"type":"ask","chatId":"c1","msgId":"m1","request":{"cwd":")x" + project()
                                       + R"x(","id":"tu1","input":{"command":"echo hi"},"rule":"Bash(echo:*)","tool":"Bash"}})x"});
    // The question is already out, yet the arm hasn't been called: nothing runs before the answer.
    EXPECT_TRUE(bash.calls->empty());
    EXPECT_EQ(host.reply("tu1", "always"), DeliverFailure::none);
    ToolOutcome outcome = finish(pending);
    EXPECT_FALSE(outcome.is_error);
    EXPECT_EQ(outcome.text, "hi");
    // "Always" puts the rule in two places: the allow list that later calls of this run are
    // checked against, and the host, which is told to remember it.
    EXPECT_EQ(allow, std::vector<std::string>{"Bash(echo:*)"});
    EXPECT_EQ(host.remembered, std::vector<std::string>{"Bash(echo:*)"});
    EXPECT_EQ(*bash.calls, std::vector<std::string>{R"(Bash {"command":"echo hi"})"});
    // The state still names the call after its outcome has been returned; finishing doesn't clear
    // the id.
    EXPECT_EQ(state.snapshot().running, std::optional<std::string>("tu1"));
    EXPECT_EQ(host.events_of("running").size(), 1u);

    // The same call again runs at once; a second "always" for a rule already held stores nothing.
    ToolOutcome again = call("Bash", Json{{"command", "echo hi"}});
    EXPECT_EQ(again.text, "hi");
    EXPECT_EQ(host.asked.size(), 1u);
    // The line starts with echo but also runs rm, so the held rule Bash(echo:*) doesn't cover it
    // and a second question follows. The rule proposed for such a joined command is its full text,
    // not a prefix.
    pending = start("Bash", Json{{"command", "echo hi && rm x"}}, "tu3");
    ASSERT_EQ(host.asked.size(), 2u);
    EXPECT_EQ(host.asked[1]["rule"], "Bash(echo hi && rm x)");
    // The rule enters the list while its question is still open, as if another call had got there
    // first. "Always" then finds it present, so the list stays at two rules and the host at one.
    allow.push_back("Bash(echo hi && rm x)");
    host.reply("tu3", "always");
    finish(pending);
    EXPECT_EQ(allow.size(), 2u);
    EXPECT_EQ(host.remembered.size(), 1u);
}

TEST_F(HandleToolCall, AlwaysWithoutAProposedRuleActsAsAllow)
{
    RecordingArm web;
    ScopedToolArm arm(arm_web_fetch, web.arm());
    // No rule is proposed for this address, so the request has no "rule" key. "Always" then has
    // nothing to store and only lets this call through.
    auto pending = start("WebFetch", Json{{"url", "not a url"}});
    ASSERT_EQ(host.asked.size(), 1u);
    EXPECT_FALSE(host.asked[0].contains("rule"));
    host.reply("tu1", "always");
    EXPECT_FALSE(finish(pending).is_error);
    EXPECT_TRUE(allow.empty());
    EXPECT_TRUE(host.remembered.empty());
}

TEST_F(HandleToolCall, ModeChangeWhileAskingSettlesOrKeepsTheQuestion)
{
    struct Row {
        const char* name;
        PermissionMode mode;
        bool settles;
        bool runs;
    };
    // A mode change settles an open question only if the new mode decides the call by itself.
    // Bypass allows Bash and plan refuses it, but accept_edits says nothing about a command, so
    // the user must still answer.
    const Row rows[] = {
        {"bypass allows", PermissionMode::bypass, true, true},
        {"plan refuses", PermissionMode::plan, true, false},
        {"accept edits keeps asking", PermissionMode::accept_edits, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingArm bash;
        ScopedToolArm arm(arm_bash, bash.arm());
        // The rows share one mode. Without this reset, the bypass or plan of the previous row
        // would decide the call before it could ask.
        mode->publish(PermissionMode::default_mode);
        host.events.clear();
        auto pending = start("Bash", Json{{"command", "ls"}});
        ASSERT_EQ(host.events_of("ask").size(), 1u);
        mode->publish(row.mode);
        // Publishing only makes the change available; the waiting call has to run once more before
        // it can react to it.
        step();
        EXPECT_EQ(pending->done, row.settles);
        if (!row.settles) {
            // Still open: the user's answer decides.
            EXPECT_EQ(host.reply("tu1", "deny"), DeliverFailure::none);
            ToolOutcome outcome = finish(pending);
            EXPECT_TRUE(outcome.is_error);
            EXPECT_EQ(outcome.meta, Json({{"denied", true}}));
            continue;
        }
        ToolOutcome outcome = finish(pending);
        // The event is sent although no user answered, so whoever shows the question learns that
        // it is closed.
        EXPECT_EQ(host.events_of("answered").size(), 1u);
        // The question was answered by the run itself: a late reply finds nothing.
        EXPECT_EQ(host.reply("tu1", "allow"), DeliverFailure::not_waiting);
        EXPECT_EQ(bash.calls->size(), row.runs ? 1u : 0u);
        if (row.runs) {
            EXPECT_FALSE(outcome.is_error);
        } else {
            EXPECT_TRUE(outcome.is_error);
            EXPECT_EQ(outcome.text, plan_refusal_of_changes);
            EXPECT_EQ(outcome.meta, Json({{"denied", true}}));
        }
    }
}

TEST_F(HandleToolCall, AutomaticDenyWinsOverAUserAllowDeliveredTogether)
{
    RecordingArm bash;
    ScopedToolArm arm(arm_bash, bash.arm());
    auto pending = start("Bash", Json{{"command", "ls"}});
    ASSERT_EQ(host.asked.size(), 1u);
    // Both are ready before the handling runs again.
    EXPECT_EQ(host.reply("tu1", "allow"), DeliverFailure::none);
    // Nothing runs between the reply and this change, so the call finds both when it resumes. The
    // refusal has to win: otherwise a command could still run after the switch to plan mode.
    mode->publish(PermissionMode::plan);
    ToolOutcome outcome = finish(pending);
    EXPECT_TRUE(bash.calls->empty());
    EXPECT_TRUE(outcome.is_error);
    EXPECT_EQ(outcome.text, plan_refusal_of_changes);
    EXPECT_EQ(outcome.meta, Json({{"denied", true}}));
}

TEST_F(HandleToolCall, AutomaticDenyWinsWhenTheModeSettlesFirst)
{
    RecordingArm bash;
    ScopedToolArm arm(arm_bash, bash.arm());
    auto pending = start("Bash", Json{{"command", "ls"}});
    mode->publish(PermissionMode::plan);
    // This step is the difference from the test above: the new mode closes the question before the
    // reply arrives, so the reply is turned away instead of being accepted and overruled.
    step();
    // The run answered "deny" itself; a user's "allow" now finds no question.
    EXPECT_EQ(host.reply("tu1", "allow"), DeliverFailure::not_waiting);
    ToolOutcome outcome = finish(pending);
    EXPECT_EQ(outcome.text, plan_refusal_of_changes);
    EXPECT_TRUE(bash.calls->empty());
}

TEST_F(HandleToolCall, UserRefusalsCarryTheNoteAndTheGuardReasons)
{
    struct Row {
        const char* name;
        PermissionMode mode;
        std::optional<std::string> note;
        std::string expected;
    };
    // A note is trimmed before use: " нет " ends the text as "нет", and a note of spaces counts as
    // none. With a note, the user's words take the place of the standard advice not to repeat the
    // action. The guard's reasons appear in brackets only in guarded mode.
    const Row rows[] = {
        {"default without note", PermissionMode::default_mode, std::nullopt,
         "Пользователь не разрешил это действие. Не повторяй его; спроси, как поступить, или предложи другой способ."},
        {"note of spaces", PermissionMode::default_mode, "   ",
         "Пользователь не разрешил это действие. Не повторяй его; спроси, как поступить, или предложи другой способ."},
        {"guarded with note", PermissionMode::guarded, " нет ",
         "Пользователь не разрешил это действие (спрашивал: r1; r2) и написал: нет"},
        {"guarded without note", PermissionMode::guarded, std::nullopt,
         "Пользователь не разрешил это действие (спрашивал: r1; r2). Не повторяй его; спроси, как поступить, или "
         "предложи другой способ."},
    };
    // This guard objects to every call with two fixed reasons, so even "ls" is asked about in
    // guarded mode. The reasons are joined with "; " both in the question and in the refusal.
    options.guard = [](auto, auto&, auto&, auto) { return std::vector<std::string>{"r1", "r2"}; };
    RecordingArm bash;
    ScopedToolArm arm(arm_bash, bash.arm());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        mode->publish(row.mode);
        // Keeps index 0 pointing at the question of the current row.
        host.asked.clear();
        auto pending = start("Bash", Json{{"command", "ls"}});
        ASSERT_EQ(host.asked.size(), 1u);
        if (row.mode == PermissionMode::guarded) {
            EXPECT_EQ(host.asked[0]["why"], "r1; r2");
            // The guard's own rule: the categories of its reasons.
            EXPECT_EQ(host.asked[0]["rule"], "Guard(управление системой)");
        } else {
            // The guard is set for these rows as well, but in default mode its reasons stay out of
            // the question.
            EXPECT_FALSE(host.asked[0].contains("why"));
        }
        host.reply("tu1", "deny", row.note);
        ToolOutcome outcome = finish(pending);
        EXPECT_TRUE(outcome.is_error);
        EXPECT_EQ(outcome.text, row.expected);
        EXPECT_EQ(outcome.meta, Json({{"denied", true}}));
    }
    EXPECT_TRUE(bash.calls->empty());
}

TEST_F(HandleToolCall, GuardedModeAsksWithTheRealGuardsReasons)
{
    mode->publish(PermissionMode::guarded);
    RecordingArm bash;
    ScopedToolArm arm(arm_bash, bash.arm());
    // The guard finds no risk in "ls", so guarded mode runs it without a question.
    EXPECT_FALSE(call("Bash", Json{{"command", "ls"}}).is_error);
    EXPECT_TRUE(host.asked.empty());
    auto pending = start("Bash", Json{{"command", "rm -rf /etc/x"}}, "tu2");
    ASSERT_EQ(host.asked.size(), 1u);
    EXPECT_TRUE(host.asked[0]["why"].is_string());
    EXPECT_TRUE(host.asked[0]["rule"].get<std::string>().starts_with("Guard("));
    host.reply("tu2", "always");
    EXPECT_FALSE(finish(pending).is_error);
    // The rule names the guard's category of risk, not the command. That is why /etc/y passes
    // below after the user has agreed only to /etc/x.
    ASSERT_EQ(allow.size(), 1u);
    // The stored rule lets the same kind of risk pass for the rest of the run.
    EXPECT_FALSE(call("Bash", Json{{"command", "rm -rf /etc/y"}}).is_error);
    EXPECT_EQ(host.asked.size(), 1u);
}

TEST_F(HandleToolCall, RefusalByTheDecisionItselfAsksNothing)
{
    mode->publish(PermissionMode::plan);
    ToolOutcome outcome = call("Write", Json{{"file_path", "a.txt"}, {"content", "x"}});
    EXPECT_TRUE(outcome.is_error);
    EXPECT_EQ(outcome.text, plan_refusal_of_changes);
    // Nobody was asked, so the outcome has no "denied" mark; refusals that close an open question
    // do carry it.
    EXPECT_TRUE(outcome.meta.is_null());
    EXPECT_TRUE(host.events_of("ask").empty());
    EXPECT_TRUE(host.events_of("running").empty());
}

TEST_F(HandleToolCall, HooksRefuseBeforeAndAnnotateAfter)
{
    RecordingArm bash;
    ScopedToolArm arm(arm_bash, bash.arm("готово"));
    // Bypass removes the permission question, so only a hook can stop the calls in this test.
    mode->publish(PermissionMode::bypass);

    params.hooks.entries = {kavra::test::make_hook("PreToolUse", "Bash")};
    fakes.extensions->hook_answer.refusal = "x";
    ToolOutcome refused = call("Bash", Json{{"command", "ls"}});
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(refused.text, "Хук запретил этот вызов: x");
    EXPECT_EQ(refused.meta, Json({{"denied", true}, {"hook", true}}));
    // The refusal comes before the arm is reached, so the command has had no effect.
    EXPECT_TRUE(bash.calls->empty());
    auto calls = fakes.extensions->hook_calls();
    ASSERT_EQ(calls.size(), 1u);
    // A hook gets the call's context along with its input: the project folder as cwd and the
    // chat's id as session_id.
    EXPECT_EQ(calls[0].input, Json({{"cwd", project()},
                                    {"hook_event_name", "PreToolUse"},
                                    {"session_id", "c1"},
                                    {"tool_input", {{"command", "ls"}}},
                                    {"tool_name", "Bash"}}));

    // A matcher for other tools selects nothing.
    params.hooks.entries = {kavra::test::make_hook("PreToolUse", "Edit|Write")};
    // The hook answer is still set to refuse with "x", so a call that gets through shows that the
    // hook was never run.
    EXPECT_FALSE(call("Bash", Json{{"command", "ls"}}).is_error);

    // Made without a matcher, this hook applies to Bash too.
    params.hooks.entries = {kavra::test::make_hook("PostToolUse")};
    fakes.extensions->hook_answer.refusal = "y";
    ToolOutcome annotated = call("Bash", Json{{"command", "ls"}});
    EXPECT_FALSE(annotated.is_error);
    // After the call the work is already done, so a refusal can't undo it: the hook's text is
    // added below the tool's own and the outcome stays a success.
    EXPECT_EQ(annotated.text, "готово\n\nХук после вызова: y");
    calls = fakes.extensions->hook_calls();
    // The hook sees the tool's text as the arm returned it, without the note that is added
    // afterwards.
    EXPECT_EQ(calls.back().input["tool_response"], Json({{"is_error", false}, {"text", "готово"}}));
}

TEST_F(HandleToolCall, EarlyRefusalsNeedNoQuestion)
{
    struct Row {
        const char* name;
        std::string tool;
        Json input;
        std::string expected;
    };
    // Arguments that couldn't be parsed arrive under "__invalid_json", and their raw text is
    // echoed so the model can see what it sent. The value 5 isn't text, so nothing follows
    // "Получено: ". A prompt made of spaces counts as missing.
    const Row rows[] = {
        {"invalid json", "Bash", {{"__invalid_json", "{oops"}},
         "Аргументы вызова — не JSON-объект; повтори вызов с правильным JSON. Получено: {oops"},
        {"invalid json not text", "Bash", {{"__invalid_json", 5}},
         "Аргументы вызова — не JSON-объект; повтори вызов с правильным JSON. Получено: "},
        {"external without tools", "mcp__x__y", Json::object(),
         "Нет инструмента «mcp__x__y» — внешние инструменты этого ответа перечислены в списке инструментов."},
        {"bare prefix", "mcp__", Json::object(),
         "Нет инструмента «mcp__» — внешние инструменты этого ответа перечислены в списке инструментов."},
        {"agent without a prompt", "Agent", {{"prompt", "   "}}, "не задано поле «prompt»"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ToolOutcome outcome = call(row.tool, row.input);
        EXPECT_TRUE(outcome.is_error);
        EXPECT_EQ(outcome.text, row.expected);
    }
    // The mode here is the default one, in which Bash would normally be asked about; these calls
    // fail before that decision.
    EXPECT_TRUE(host.events_of("ask").empty());

    // A run with a limited list of tools is treated as a subagent, and a subagent may not start
    // another one. The prompt is valid this time, so the refusal comes from the list alone.
    params.allowed_tools = std::vector<std::string>{"Read"};
    // Drops the events of the rows above, so the check for "running" concerns only the nested
    // call.
    host.events.clear();
    ToolOutcome nested = call("Agent", Json{{"prompt", "x"}});
    EXPECT_EQ(nested.text, "Субагент не может запускать своих субагентов — сделай задачу сам.");
    EXPECT_TRUE(host.events_of("running").empty());
}

TEST_F(HandleToolCall, ExternalToolsAreAskedAboutWithTheirServer)
{
    struct StubSession final : McpSession {
        asio::awaitable<McpConnectReport> connect() override { co_return McpConnectReport{}; }
        asio::awaitable<Result<Json>> call_tool(std::string, std::string, Json) override { co_return Json(); }
    };
    params.mcp = std::make_shared<StubSession>();
    McpTool tool;
    tool.server = "srv";
    tool.name = "act";
    tool.description = "Does it";
    mcp_tools.entries.push_back(McpToolEntry{"mcp__srv__act", tool});
    // External names are looked up only in a loaded list. Without it the call would end as an
    // unknown tool, as in the early refusals.
    mcp_tools.loaded = true;
    RecordingArm mcp;
    ScopedToolArm arm(arm_mcp, mcp.arm("сделано"));

    mode->publish(PermissionMode::guarded);
    auto pending = start("mcp__srv__act", Json{{"a", 1}});
    ASSERT_EQ(host.asked.size(), 1u);
    // The description can't be derived from the tool's name, so the question must have found the
    // entry for mcp__srv__act and taken its details from there.
    EXPECT_EQ(host.asked[0]["mcp"], Json({{"description", "Does it"}, {"server", "srv"}, {"tool", "act"}}));
    EXPECT_EQ(host.asked[0]["why"], "внешний инструмент может что-то менять");
    // The proposed rule is the bare tool name, without the input {"a":1} of this call.
    EXPECT_EQ(host.asked[0]["rule"], "mcp__srv__act");
    host.reply("tu1", "allow");
    EXPECT_EQ(finish(pending).text, "сделано");
}

TEST_F(HandleToolCall, InPlaceToolsSkipPermissionAndHooks)
{
    // Plan mode and a refusing hook are both active, so a tool that still gets its own answer
    // below has passed by both of them.
    mode->publish(PermissionMode::plan);
    params.hooks.entries = {kavra::test::make_hook("PreToolUse")};
    fakes.extensions->hook_answer.refusal = "x";
    ToolOutcome todo = call("TodoWrite", Json{{"todos", Json::array({{{"content", "a"}}})}});
    // TodoWrite is an ordinary tool: hooks run for it.
    EXPECT_EQ(todo.text, "Хук запретил этот вызов: x");

    // This tool's work is the question itself, so it reaches the user in spite of the hook, and a
    // "deny" ends it as an error.
    auto pending = start("AskUserQuestion", Json{{"questions", Json::array({{{"question", "Q?"}}})}});
    ASSERT_EQ(host.asked.size(), 1u);
    EXPECT_EQ(host.asked[0]["tool"], "AskUserQuestion");
    host.reply("tu1", "deny");
    EXPECT_TRUE(finish(pending).is_error);

    // A plan of spaces counts as missing. The tool's own message, and not the hook's, shows that
    // the call reached its own check.
    ToolOutcome exit = call("ExitPlanMode", Json{{"plan", "  "}});
    EXPECT_EQ(exit.text, "не задан план (plan)");
    EXPECT_EQ(fakes.extensions->hook_calls().size(), 1u);
}

TEST_F(HandleToolCall, EditPreviewIsShownAndItsFailureAnswersAtOnce)
{
    kavra::test::write_file(dir / "a.txt", "hello\n");
    RecordingArm edit;
    ScopedToolArm arm(arm_edit, edit.arm());

    // The file has no "absent" to replace, so the preview can't be built. The call fails right
    // there, and the user is never asked about an edit that couldn't be applied.
    ToolOutcome missing =
        call("Edit", Json{{"file_path", "a.txt"}, {"old_string", "absent"}, {"new_string", "x"}});
    EXPECT_TRUE(missing.is_error);
    EXPECT_FALSE(missing.text.empty());
    EXPECT_TRUE(host.asked.empty());
    EXPECT_TRUE(edit.calls->empty());

    auto pending = start("Edit", Json{{"file_path", "a.txt"}, {"old_string", "hello"}, {"new_string", "bye"}});
    // The question may not be out yet when start returns, because the preview comes first.
    // Handlers are run one at a time until it appears or the call ends. The restart is needed
    // because an io_context that ran out of work stays stopped, and run_one would then return 0
    // without running anything. A 0 after a restart means no work is left, so the loop gives up
    // and the check below fails instead of hanging.
    while (host.asked.empty() && !pending->done) {
        io.restart();
        if (io.run_one() == 0)
            break;
    }
    ASSERT_EQ(host.asked.size(), 1u);
    EXPECT_TRUE(host.asked[0].contains("preview"));
    // The rule covers the tool as a whole and names no file.
    EXPECT_EQ(host.asked[0]["rule"], "Edit");
    host.reply("tu1", "allow");
    EXPECT_FALSE(finish(pending).is_error);
    EXPECT_EQ(edit.calls->size(), 1u);
    // The preview wrote nothing.
    EXPECT_EQ(kavra::test::read_file(dir / "a.txt"), "hello\n");
}

}  // namespace
}  // namespace kavra::agent::test
