/*
 * These tests pin the answer given before a tool call may run: allow, ask or deny, worked out from
 * the permission mode, the tool, its input and the stored rules. Tables go through gate_tool_call,
 * which also takes a description of an external tool, while other checks call check_permission
 * directly. Paths are judged by callbacks over an invented project, and a test can put its own
 * callback in place of the guard's reasons. The last tests follow a rule through its life:
 * suggest_rule writes the text, and bash_rule_allows later matches commands against it.
 */
#include "agent/runtime/permissions/allow_rules.hpp"
#include "agent/runtime/permissions/permissions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavra::agent {
namespace {

using Rules = std::vector<std::string>;

// Project /p; "/p/link" is a symbolic link to /etc, so the inside test (which follows links)
// treats everything below it as outside.
guard::GuardContext project_paths()
{
    guard::GuardContext context;
    // Joins a relative path to /p without normalising it: "src/a" becomes "/p/src/a", and a ".."
    // would stay in the text. Rows should therefore use plain paths.
    context.resolve = [](std::string_view text) {
        std::string path(text);
        return path.starts_with('/') ? path : "/p/" + path;
    };
    context.is_inside = [](std::string_view path) {
        // Has to come before the project test, because "/p/link/x" starts with "/p/" as well. The
        // slash at the end of each prefix keeps siblings apart: "/p/linked" is not below the link,
        // and "/px" is not in the project.
        if (path.starts_with("/p/link/") || path == "/p/link")
            return false;
        return path == "/p" || path.starts_with("/p/");
    };
    context.project_dir = "/p";
    return context;
}

struct GateRow {
    const char* name;
    PermissionMode mode;
    const char* tool;
    Json input;
    std::vector<std::string> rules;
    PermissionDecision expected;
    // Empty for the program's own tools. It stands last and has a default, so that their rows can
    // leave it out.
    std::optional<ExternalTool> external = std::nullopt;
};

void check_rows(const std::vector<GateRow>& rows, const PermissionScope& scope)
{
    for (const GateRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The whole decision is compared, so a deny row also pins the text that the model gets to
        // read.
        EXPECT_EQ(gate_tool_call(row.external, row.tool, row.input, scope, row.mode, row.rules), row.expected);
    }
}

TEST(GateToolCall, DecidesByModeToolAndRules)
{
    const auto paths = project_paths();
    // No reason from the guard: guarded rows below are about external tools only.
    const PermissionScope scope{paths, [](auto, auto&, auto&, auto) { return std::vector<std::string>{}; }};
    const auto allow = PermissionDecision::allow();
    const auto ask = PermissionDecision::ask();
    // The refusals of plan mode, as the model reads them.
    const auto deny_a = PermissionDecision::deny(
        "Сейчас режим плана: менять файлы и выполнять команды нельзя. Изучи всё нужное через Read, Glob и Grep, "
        "затем вызови ExitPlanMode с планом — после одобрения режим сменится.");
    // In plan mode a click gets this even when the Computer rule is stored, and so does a call
    // without an action. A screenshot only asks, and the rule turns that into allow.
    const auto deny_b = PermissionDecision::deny(
        "Сейчас режим плана: управлять компьютером нельзя, только смотреть на экран. Вызови ExitPlanMode с планом — "
        "после одобрения режим сменится.");
    // Meant for an external writer that is not in the rules. A stored "mcp__s__t" is honoured
    // first, so a listed writer is allowed even in plan mode.
    const auto deny_c = PermissionDecision::deny(
        "Сейчас режим плана: внешние инструменты, которые могут что-то менять, не вызываются. Изучи нужное и вызови "
        "ExitPlanMode с планом.");
    using M = PermissionMode;
    // The flag is true for a tool that only reads. It matters in two modes: plan refuses the
    // writer but asks about the reader, and guarded asks about the writer but lets the reader
    // through. In default mode even a reader asks.
    const ExternalTool writer{false};
    const ExternalTool reader{true};
    // Mixed rows show which check wins. Plan mode refuses Bash, Write and browser eval despite a
    // matching rule, but a Read rule still opens a file outside the project. The key file_path
    // goes before path, so an outside file_path asks although path lies inside, and a blank path
    // counts as none. Rules belong to one tool: "Edit" allows an edit even of /etc/x, yet does not
    // cover Write.
    const std::vector<GateRow> rows = {
        {"plan read inside", M::plan, "Read", {{"file_path", "/p/a"}}, {}, allow},
        {"plan read outside", M::plan, "Read", {{"file_path", "/etc/x"}}, {}, ask},
        {"plan read outside with rule", M::plan, "Read", {{"file_path", "/etc/x"}}, {"Read"}, allow},
        {"glob without path", M::default_mode, "Glob", {{"pattern", "*"}}, {}, allow},
        {"grep blank path counts as none", M::default_mode, "Grep", {{"path", "  "}}, {}, allow},
        {"read relative inside", M::default_mode, "Read", {{"file_path", "src/a"}}, {}, allow},
        {"read outside through file_path with inside path", M::default_mode, "Read",
         {{"file_path", "/etc/x"}, {"path", "/p"}}, {}, ask},
        {"default edit inside", M::default_mode, "Edit", {{"file_path", "/p/a"}}, {}, ask},
        {"default edit with rule", M::default_mode, "Edit", {{"file_path", "/etc/x"}}, {"Edit"}, allow},
        {"default write with edit rule", M::default_mode, "Write", {{"file_path", "/p/a"}}, {"Edit"}, ask},
        {"accept edit inside", M::accept_edits, "Edit", {{"file_path", "/p/a"}}, {}, allow},
        {"accept edit outside", M::accept_edits, "Edit", {{"file_path", "/etc/x"}}, {}, ask},
        {"accept edit through link", M::accept_edits, "Edit", {{"file_path", "/p/link/x"}}, {}, ask},
        {"plan bash", M::plan, "Bash", {{"command", "ls"}}, {"Bash(ls:*)"}, deny_a},
        {"plan write", M::plan, "Write", {{"file_path", "/p/a"}}, {"Write"}, deny_a},
        {"plan browser eval", M::plan, "Browser", {{"action", "eval"}}, {"Browser(eval)"}, deny_a},
        {"plan browser open", M::plan, "Browser", {{"action", "open"}, {"url", "https://a.com"}}, {}, ask},
        {"bypass bash with operator", M::bypass, "Bash", {{"command", "a && b"}}, {}, allow},
        {"default bash without rule", M::default_mode, "Bash", {{"command", "ls"}}, {}, ask},
        {"default bash with rule", M::default_mode, "Bash", {{"command", "ls -la"}}, {"Bash(ls:*)"}, allow},
        {"plan screenshot", M::plan, "Computer", {{"action", "screenshot"}}, {}, ask},
        {"plan screenshot with rule", M::plan, "Computer", {{"action", "screenshot"}}, {"Computer"}, allow},
        {"plan click", M::plan, "Computer", {{"action", "left_click"}}, {"Computer"}, deny_b},
        {"plan computer without action", M::plan, "Computer", Json::object(), {}, deny_b},
        {"default click", M::default_mode, "Computer", {{"action", "left_click"}}, {}, ask},
        {"plan external writer", M::plan, "mcp__s__t", Json::object(), {}, deny_c, writer},
        {"plan external reader", M::plan, "mcp__s__t", Json::object(), {}, ask, reader},
        {"guarded external writer", M::guarded, "mcp__s__t", Json::object(), {}, ask, writer},
        {"guarded external reader", M::guarded, "mcp__s__t", Json::object(), {}, allow, reader},
        {"default external reader", M::default_mode, "mcp__s__t", Json::object(), {}, ask, reader},
        {"bypass external", M::bypass, "mcp__s__t", Json::object(), {}, allow, writer},
        {"plan external in allow list", M::plan, "mcp__s__t", Json::object(), {"mcp__s__t"}, allow, writer},
        {"accept external in allow list", M::accept_edits, "mcp__s__t", Json::object(), {"mcp__s__t"}, allow, writer},
        {"browser snapshot", M::default_mode, "Browser", {{"action", "snapshot"}}, {}, allow},
        {"browser without action", M::default_mode, "Browser", {{"action", 3}}, {}, allow},
        {"todo write", M::default_mode, "TodoWrite", {{"todos", Json::array()}}, {}, allow},
        {"unknown name", M::plan, "Frobnicate", Json::object(), {}, allow},
        {"webfetch host rule", M::default_mode, "WebFetch", {{"url", "https://Docs.Example.com/x"}},
         {"WebFetch(docs.example.com)"}, allow},
        {"webfetch other host", M::default_mode, "WebFetch", {{"url", "https://example.com/x"}},
         {"WebFetch(docs.example.com)"}, ask},
        {"webfetch no host never matches", M::default_mode, "WebFetch", {{"url", "nonsense"}}, {"WebFetch()"}, ask},
        {"browser open host rule", M::default_mode, "Browser", {{"action", "open"}, {"url", " https://A.com/ "}},
         {"Browser(a.com)"}, allow},
    };
    check_rows(rows, scope);
}

TEST(CheckPermission, GuardedModeAsksOnlyWhenTheGuardHasReasons)
{
    const auto paths = project_paths();
    // The callback reads this by reference, so one scope serves both tables: it gives no reasons
    // for the first and "r1" for the second.
    std::vector<std::string> reasons;
    std::string seen_tool;
    const PermissionScope scope{paths, [&](std::string_view tool, auto&, auto&, auto) {
                                    seen_tool = tool;
                                    return reasons;
                                }};
    using M = PermissionMode;
    // In guarded mode the place of a file does not decide by itself: the edit of /etc/x passes
    // because the guard is silent, whereas accept_edits would ask.
    const std::vector<GateRow> quiet = {
        {"bash without reason", M::guarded, "Bash", {{"command", "ls"}}, {}, PermissionDecision::allow()},
        {"edit outside without reason", M::guarded, "Edit", {{"file_path", "/etc/x"}}, {}, PermissionDecision::allow()},
    };
    check_rows(quiet, scope);
    // The callback keeps the last tool it was asked about. Seeing the last row here proves that
    // the guard was consulted and the edit was not simply let through.
    EXPECT_EQ(seen_tool, "Edit");

    reasons = {"r1"};
    const std::vector<GateRow> risky = {
        {"bash with reason", M::guarded, "Bash", {{"command", "rm x"}}, {}, PermissionDecision::ask()},
        {"bash with reason and matching rule", M::guarded, "Bash", {{"command", "rm x"}}, {"Bash(rm:*)"},
         PermissionDecision::allow()},
        {"read with reason ignores the Read rule", M::guarded, "Read", {{"file_path", "/etc/x"}}, {"Read"},
         PermissionDecision::ask()},
        {"todo never asks", M::guarded, "TodoWrite", Json::object(), {}, PermissionDecision::allow()},
    };
    check_rows(risky, scope);
}

TEST(CheckPermission, GuardedModeUsesTheRealGuardByDefault)
{
    const auto paths = project_paths();
    // With the callback left empty, the checks fall back to the built-in guard.
    const PermissionScope scope{paths, {}};
    EXPECT_EQ(check_permission(PermissionMode::guarded, "Bash", {{"command", "ls"}}, scope, {}),
              PermissionDecision::allow());
    // No rules are passed in either call, so the difference between the two answers comes from the
    // command alone.
    EXPECT_EQ(check_permission(PermissionMode::guarded, "Bash", {{"command", "rm -rf /etc/x"}}, scope, {}),
              PermissionDecision::ask());
    // Asks for the reasons directly, to show that the ask above rests on them and not on a missing
    // Bash rule.
    EXPECT_FALSE(scope_guard_reasons(scope, "Bash", {{"command", "rm -rf /etc/x"}}, {}).empty());
}

TEST(CheckPermission, FilesThatRunUnattendedAskWhateverTheRules)
{
    auto paths = project_paths();
    // Compares against the full path, while most rows say just "hook.sh". They match only because
    // the path is resolved before this callback is asked.
    paths.runs_unattended = [](std::string_view path) -> std::optional<std::string> {
        if (path == "/p/hook.sh")
            return std::string("правка файла, который запускается без вашего участия (хук проекта: sh hook.sh)");
        return std::nullopt;
    };
    // The guard stays silent, so in guarded mode an ask can come only from the check for
    // unattended files.
    const PermissionScope scope{paths, [](auto, auto&, auto&, auto) { return std::vector<std::string>{}; }};
    using M = PermissionMode;
    const auto ask = PermissionDecision::ask();
    const auto allow = PermissionDecision::allow();
    // Would settle an ordinary edit or write in default mode. The Guard rule is added so that
    // guarded mode is tried with a stored rule of that kind as well.
    const Rules all = {"Edit", "Write", "Guard(управление системой)"};
    // The write of other.sh is the control: accept_edits allows it, so the ask for hook.sh comes
    // from the callback. A blank file_path falls back to path, which keeps the second key from
    // slipping past. Reading the file does not ask, and bypass mode lets even the write through.
    const std::vector<GateRow> rows = {
        {"accept edits", M::accept_edits, "Write", {{"file_path", "hook.sh"}}, {}, ask},
        {"accept edits, always rules", M::accept_edits, "Edit", {{"file_path", "/p/hook.sh"}}, all, ask},
        {"default, always rules", M::default_mode, "Write", {{"file_path", "hook.sh"}}, all, ask},
        {"guarded, always rules", M::guarded, "Edit", {{"file_path", "hook.sh"}}, all, ask},
        {"the second path key", M::accept_edits, "Write", {{"file_path", " "}, {"path", "hook.sh"}}, {}, ask},
        {"bypass", M::bypass, "Write", {{"file_path", "hook.sh"}}, {}, allow},
        {"another file", M::accept_edits, "Write", {{"file_path", "other.sh"}}, {}, allow},
        {"reading it", M::default_mode, "Read", {{"file_path", "hook.sh"}}, {}, allow},
    };
    check_rows(rows, scope);
    // Plan mode refuses before the question of unattended files can turn the answer into ask. Only
    // the kind is compared, as the refusal text is pinned in the table of modes.
    EXPECT_EQ(check_permission(M::plan, "Write", {{"file_path", "hook.sh"}}, scope, {}).kind,
              PermissionDecision::Kind::deny);
    // The callback's text comes back unchanged, so it should be worded for the person who is
    // asked.
    EXPECT_EQ(unattended_write_reason("Edit", {{"file_path", "hook.sh"}}, paths),
              "правка файла, который запускается без вашего участия (хук проекта: sh hook.sh)");
    // The tool is checked as well as the path: a Bash call gives no reason here even with a
    // file_path that names the hook.
    EXPECT_EQ(unattended_write_reason("Bash", {{"file_path", "hook.sh"}}, paths), std::nullopt);
}

TEST(BashRuleAllows, PrefixAndExactRules)
{
    struct Row {
        const char* command;
        bool allowed;
    };
    // The ending ":*" makes this a prefix rule; without it the rule stands for one exact command
    // line.
    const std::vector<std::string> prefix = {"Bash(npm run:*)"};
    // The command is trimmed, and after the prefix it must end or go on with a new word: "npm run"
    // matches, "npm runner" does not. Inner spaces count, so "npm  run build" with two of them
    // fails. Operators, substitutions and line breaks rule out a match, because "npm run build &&
    // x" would otherwise carry a second command in under the rule for the first.
    const Row prefix_rows[] = {
        {"npm run build", true},         {"npm run", true},         {"  npm run test  ", true},
        {"npm run build && x", false},   {"npm run x $(y)", false}, {"npm runner", false},
        {"npm run build; rm -rf ~", false}, {"npm run a | sh", false}, {"npm run `x`", false},
        {"npm run a > f", false},        {"npm run a\nrm x", false}, {"npm run a & b", false},
        {"npm  run build", false},       {"npm", false},
    };
    for (const Row& row : prefix_rows) {
        SCOPED_TRACE(row.command);
        EXPECT_EQ(bash_rule_allows(prefix, Json{{"command", row.command}}), row.allowed);
    }
    // For an exact rule only the outer spaces are ignored; one more word is enough to fail.
    const std::vector<std::string> exact = {"Bash(echo hi)"};
    EXPECT_TRUE(bash_rule_allows(exact, Json{{"command", "  echo hi  "}}));
    EXPECT_FALSE(bash_rule_allows(exact, Json{{"command", "echo hi there"}}));
    // An exact rule may hold operators: it names one whole command line.
    EXPECT_TRUE(bash_rule_allows(Rules{"Bash(a && b)"}, Json{{"command", "a && b"}}));
    // Rules that are not Bash rules, or too short, are skipped; a missing command is empty.
    EXPECT_FALSE(bash_rule_allows(Rules{"Bash()", "bash(ls)", "Bash(ls", "Read"}, Json{{"command", "ls"}}));
    // A command that is no string is read as empty text, which does not equal "ls".
    EXPECT_FALSE(bash_rule_allows(Rules{"Bash(ls)"}, Json{{"command", 5}}));
    // Here the prefix before ":*" is empty and equals the empty command. That differs from
    // "Bash()" above, which is skipped as too short.
    EXPECT_TRUE(bash_rule_allows(Rules{"Bash(:*)"}, Json::object()));
}

TEST(SuggestRule, ProposesTheRuleAnAlwaysAnswerStores)
{
    struct Row {
        const char* name;
        const char* tool;
        Json input;
        // Empty where no rule can be offered: a missing command, a URL without a host, or a call
        // such as a browser click.
        std::optional<std::string> expected;
    };
    // A plain command gets a prefix rule of one or two words: "npm install left-pad" keeps two,
    // while "git -C repo status" keeps one because an option comes next. Runs of white space
    // shrink to one space. Lines with operators, shells, interpreters, sudo, npx with an option or
    // a leading assignment are proposed whole, since a prefix like "bash -c" would admit arbitrary
    // code.
    const Row rows[] = {
        {"two-word tool", "Bash", {{"command", "npm install left-pad"}}, "Bash(npm install:*)"},
        {"option after tool", "Bash", {{"command", "git -C repo status"}}, "Bash(git:*)"},
        {"plain command", "Bash", {{"command", "ls -la"}}, "Bash(ls:*)"},
        {"one word", "Bash", {{"command", "  pwd "}}, "Bash(pwd:*)"},
        {"runs of white space", "Bash", {{"command", "cargo\t\tbuild  --release"}}, "Bash(cargo build:*)"},
        {"operator", "Bash", {{"command", "cat a.txt | wc -l"}}, "Bash(cat a.txt | wc -l)"},
        {"shell wrapper", "Bash", {{"command", "bash -c 'rm -rf x'"}}, "Bash(bash -c 'rm -rf x')"},
        {"interpreter alone", "Bash", {{"command", "python3"}}, "Bash(python3)"},
        {"wrapper by path", "Bash", {{"command", "/usr/bin/sudo ls"}}, "Bash(/usr/bin/sudo ls)"},
        {"npx with option", "Bash", {{"command", "npx -y cowsay"}}, "Bash(npx -y cowsay)"},
        {"npx with package keeps two words", "Bash", {{"command", "npx prettier ."}}, "Bash(npx prettier:*)"},
        {"variable assignment first", "Bash", {{"command", "CI=1 make test"}}, "Bash(CI=1 make test)"},
        {"no command", "Bash", Json::object(), std::nullopt},
        {"grep", "Grep", Json::object(), "Read"},
        {"glob", "Glob", Json::object(), "Read"},
        {"edit", "Edit", Json::object(), "Edit"},
        {"write", "Write", Json::object(), "Write"},
        {"browser open", "Browser", {{"action", "open"}, {"url", "https://Example.COM/x"}}, "Browser(example.com)"},
        {"browser open without host", "Browser", {{"action", "open"}, {"url", "x"}}, std::nullopt},
        {"browser eval", "Browser", {{"action", "eval"}}, "Browser(eval)"},
        {"browser click", "Browser", {{"action", "click"}}, std::nullopt},
        {"webfetch", "WebFetch", {{"url", "https://docs.example.com/a"}}, "WebFetch(docs.example.com)"},
        {"webfetch without host", "WebFetch", {{"url", "about:blank"}}, std::nullopt},
        {"computer", "Computer", {{"action", "left_click"}}, "Computer"},
        {"external", "mcp__a__b", Json::object(), "mcp__a__b"},
        {"todo", "TodoWrite", Json::object(), std::nullopt},
    };
    // Grep and Glob share the proposal "Read", while Edit and Write each propose their own name,
    // just as the gate keeps those two apart. Hosts are proposed in lower case, the form in which
    // the gate compares them.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(suggest_rule(row.tool, row.input), row.expected);
    }
}

// The proposal for a command never allows more than that command line when it can run code.
TEST(SuggestRule, ProposalAllowsTheCommandItCameFrom)
{
    // A proposal that did not match its own command would make the same question come up again
    // after an always answer. The list mixes commands that get a prefix rule with ones that are
    // kept whole.
    for (const char* command : {"npm install left-pad", "git -C repo status", "ls -la", "cat a | wc", "bash -c x",
                                "CI=1 make", "timeout 5 ls"}) {
        SCOPED_TRACE(command);
        auto rule = suggest_rule("Bash", Json{{"command", command}});
        // Has to stop the test when there is no proposal, because the optional is dereferenced
        // next.
        ASSERT_TRUE(rule);
        EXPECT_TRUE(bash_rule_allows(Rules{*rule}, Json{{"command", command}}));
    }
    // timeout runs whatever follows it, so the whole line must be proposed. A prefix such as
    // "timeout 5" would also match the second command, which deletes files.
    auto rule = suggest_rule("Bash", Json{{"command", "timeout 5 ls"}});
    EXPECT_FALSE(bash_rule_allows(Rules{*rule}, Json{{"command", "timeout 5 rm -rf ~"}}));
}

}  // namespace
}  // namespace kavra::agent
