/*
 * Decides whether a tool call runs, waits for the user or is refused. gate_tool_call settles calls
 * that come with an external record itself and hands the others to check_permission. There bypass
 * returns first, then two write checks that stored rules can't lift, then guarded mode consults
 * the guard, and decide_by_table gives what is left. The first step that decides returns, so
 * moving a step changes which one wins. Nothing is kept between calls: mode, rules and path
 * callbacks come in as arguments.
 */
#include "agent/runtime/permissions/permissions.hpp"

#include "agent/guard/guard_reasons.hpp"
#include "agent/runtime/permissions/allow_rules.hpp"
#include "agent/tools/input.hpp"
#include "agent/tools/tool_url.hpp"
#include "core/text.hpp"

namespace kavra::agent {

namespace {

bool is_read_tool(std::string_view tool)
{
    return tool == "Read" || tool == "Glob" || tool == "Grep";
}

// A missing or non-string url gives no host, and no host rule matches that, so such a call ends in
// ask.
std::optional<std::string> url_host_of(const Json& input)
{
    auto url = input_string_field(input, "url");
    if (!url)
        return std::nullopt;
    return url_host(*url);
}

// The decision of the modes other than bypass and guarded (guarded falls back on the
// default column once the guard has found a reason).
PermissionDecision decide_by_table(PermissionMode mode, std::string_view tool, const Json& input,
                                   const guard::GuardContext& paths, std::span<const std::string> rules)
{
    // Plan refusals stand before the rule lookups in the branches below, so a stored "Edit" or
    // "Bash(…)" rule doesn't lift them.
    const bool plan = mode == PermissionMode::plan;
    if (is_read_tool(tool)) {
        // One "Read" rule covers Glob and Grep too. A call that names no path, such as a Grep with
        // only a pattern, passes paths_allowed and runs.
        if (has_rule(rules, "Read") || paths_allowed(input, paths))
            return PermissionDecision::allow();
        return PermissionDecision::ask();
    }
    if (tool == "Edit" || tool == "Write") {
        if (plan)
            return PermissionDecision::deny(std::string(PLAN_TEXT_CHANGES));
        // Looked up under the tool's own name: a stored "Edit" leaves Write asking.
        if (has_rule(rules, tool))
            return PermissionDecision::allow();
        if (mode == PermissionMode::accept_edits && paths_allowed(input, paths))
            return PermissionDecision::allow();
        return PermissionDecision::ask();
    }
    if (tool == "Bash") {
        if (plan)
            return PermissionDecision::deny(std::string(PLAN_TEXT_CHANGES));
        return bash_rule_allows(rules, input) ? PermissionDecision::allow() : PermissionDecision::ask();
    }
    if (tool == "Browser") {
        auto action = input_string_field(input, "action");
        // A missing action equals no literal, so it skips both tests and gets the same answer as
        // the other page actions.
        if (action == "open")
            return browser_rule_allows(url_host_of(input), rules) ? PermissionDecision::allow()
                                                                  : PermissionDecision::ask();
        if (action == "eval") {
            if (plan)
                return PermissionDecision::deny(std::string(PLAN_TEXT_CHANGES));
            return has_browser_eval_rule(rules) ? PermissionDecision::allow() : PermissionDecision::ask();
        }
        return PermissionDecision::allow();
    }
    if (tool == "Computer") {
        if (plan) {
            auto action = input_string_field(input, "action");
            // Looking is only spared the refusal: without a "Computer" rule a screenshot still
            // asks.
            const bool looks = action == "screenshot" || action == "wait" || action == "cursor_position";
            if (!looks)
                return PermissionDecision::deny(std::string(PLAN_TEXT_COMPUTER));
        }
        return has_computer_rule(rules) ? PermissionDecision::allow() : PermissionDecision::ask();
    }
    if (tool == "WebFetch")
        return webfetch_rule_allows(url_host_of(input), rules) ? PermissionDecision::allow()
                                                               : PermissionDecision::ask();
    // Built-in tools without a branch above run unasked, in plan mode too, so a new tool that
    // changes something needs its own branch.
    return PermissionDecision::allow();
}

}  // namespace

bool paths_allowed(const Json& input, const guard::GuardContext& paths)
{
    // Both keys are tested and one path outside is enough to fail: a file_path inside doesn't make
    // up for a path outside.
    for (std::string_view key : {std::string_view("file_path"), std::string_view("path")}) {
        auto value = input_string_field(input, key);
        if (!value || text::is_blank(*value))
            continue;
        // Without the callbacks a named path can't be shown to lie inside, so it counts as
        // outside.
        if (!paths.resolve || !paths.is_inside || !paths.is_inside(paths.resolve(*value)))
            return false;
    }
    return true;
}

std::optional<std::string> unattended_write_reason(std::string_view tool, const Json& input,
                                                   const guard::GuardContext& context)
{
    // Missing callbacks mean no reason here, unlike in paths_allowed, and the mode then decides
    // alone.
    if ((tool != "Write" && tool != "Edit") || !context.runs_unattended || !context.resolve)
        return std::nullopt;
    for (std::string_view key : {std::string_view("file_path"), std::string_view("path")}) {
        auto value = input_string_field(input, key);
        if (!value || text::is_blank(*value))
            continue;
        if (auto reason = context.runs_unattended(context.resolve(*value)))
            return reason;
    }
    return std::nullopt;
}

std::vector<std::string> scope_guard_reasons(const PermissionScope& scope, std::string_view tool, const Json& input,
                                             std::span<const std::string> rules)
{
    if (scope.guard)
        return scope.guard(tool, input, scope.paths, rules);
    return guard::guard_reasons(tool, input, scope.paths, rules);
}

PermissionDecision check_permission(PermissionMode mode, std::string_view tool, const Json& input,
                                    const PermissionScope& scope, std::span<const std::string> rules)
{
    if (mode == PermissionMode::bypass)
        return PermissionDecision::allow();
    // git runs the hooks and follows the settings kept in a repository's own folder, so a
    // write there asks in every mode that asks at all, whatever rules the run holds; plan
    // mode refuses it below like any other change.
    if (mode != PermissionMode::plan && guard::git_internals_reason(tool, input, scope.paths))
        return PermissionDecision::ask();
    // The same for a file that a hook, an MCP server or git starts by itself: a change there
    // runs later without anyone being asked.
    if (mode != PermissionMode::plan && unattended_write_reason(tool, input, scope.paths))
        return PermissionDecision::ask();
    if (mode == PermissionMode::guarded) {
        if (scope_guard_reasons(scope, tool, input, rules).empty())
            return PermissionDecision::allow();
        // The table would allow a read inside the project or under a "Read" rule and so drop the
        // guard's reason; asking here keeps it.
        if (is_read_tool(tool))
            return PermissionDecision::ask();
        // A reason doesn't force a question for other tools: a matching stored rule still allows
        // the call in the default column.
        return decide_by_table(PermissionMode::default_mode, tool, input, scope.paths, rules);
    }
    return decide_by_table(mode, tool, input, scope.paths, rules);
}

PermissionDecision gate_tool_call(const std::optional<ExternalTool>& external, std::string_view tool,
                                  const Json& input, const PermissionScope& scope, PermissionMode mode,
                                  std::span<const std::string> rules)
{
    if (!external)
        return check_permission(mode, tool, input, scope, rules);
    // Tested before the modes below, so a rule with the tool's exact name also holds in guarded
    // and plan mode.
    if (mode == PermissionMode::bypass || has_rule(rules, tool))
        return PermissionDecision::allow();
    // The scope's guard isn't consulted for external tools; the hint alone decides.
    if (mode == PermissionMode::guarded)
        return external->read_only_hint ? PermissionDecision::allow() : PermissionDecision::ask();
    if (mode == PermissionMode::plan)
        return external->read_only_hint ? PermissionDecision::ask()
                                        : PermissionDecision::deny(std::string(PLAN_TEXT_EXTERNAL));
    // The default and accept-edits modes end here, where even a read-only tool asks.
    return PermissionDecision::ask();
}

}  // namespace kavra::agent
