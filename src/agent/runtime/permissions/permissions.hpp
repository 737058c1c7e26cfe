#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/guard/guard_context.hpp"
#include "core/permission_mode.hpp"
#include "core/json.hpp"

// The permission decision for one tool call: run it (Allow), ask the user (Ask) or refuse it
// with a text for the model (Deny). Keeps no state; never fails: missing or ill-typed inputs
// count as absent.
namespace kavra::agent {

struct PermissionDecision {
    enum class Kind { allow, ask, deny };
    Kind kind = Kind::allow;
    std::string text;  // the refusal text of a Deny

    static PermissionDecision allow() { return {Kind::allow, {}}; }
    static PermissionDecision ask() { return {Kind::ask, {}}; }
    static PermissionDecision deny(std::string text) { return {Kind::deny, std::move(text)}; }

    bool operator==(const PermissionDecision&) const = default;
};

// Refusals of plan mode: changes and commands; the desktop beyond looking; external tools
// that may change something.
inline constexpr std::string_view PLAN_TEXT_CHANGES =
    "Сейчас режим плана: менять файлы и выполнять команды нельзя. Изучи всё нужное через Read, Glob и Grep, "
    "затем вызови ExitPlanMode с планом — после одобрения режим сменится.";
inline constexpr std::string_view PLAN_TEXT_COMPUTER =
    "Сейчас режим плана: управлять компьютером нельзя, только смотреть на экран. Вызови ExitPlanMode с планом — "
    "после одобрения режим сменится.";
inline constexpr std::string_view PLAN_TEXT_EXTERNAL =
    "Сейчас режим плана: внешние инструменты, которые могут что-то менять, не вызываются. Изучи нужное и вызови "
    "ExitPlanMode с планом.";

// The guard's reasons for one call in guarded mode (the production one is guard::guard_reasons).
using GuardReasonsFn = std::function<std::vector<std::string>(
    std::string_view tool, const Json& input, const guard::GuardContext& context, std::span<const std::string> rules)>;

// What the decision knows of the run: its path resolver and inside-project test (and, for the
// guard, the rest of the context), and the guard to ask in guarded mode (empty: the real one).
struct PermissionScope {
    const guard::GuardContext& paths;
    GuardReasonsFn guard;
};

// What the decision needs of an external (MCP) tool's record.
struct ExternalTool {
    bool read_only_hint = false;
};

// Whether every `file_path` and `path` of the input (non-blank strings, resolved untrimmed)
// lies inside the project; absent keys count as inside.
bool paths_allowed(const Json& input, const guard::GuardContext& paths);

// The guard's reasons through the scope's guard, or the real guard when it has none.
std::vector<std::string> scope_guard_reasons(const PermissionScope& scope, std::string_view tool, const Json& input,
                                             std::span<const std::string> rules);

// Why a Write or Edit needs the user's consent whatever the mode (but bypass) and the rules:
// one of its paths ("file_path", "path") is a file that runs without the user's action (the
// context's `runs_unattended`). None for other tools and paths.
std::optional<std::string> unattended_write_reason(std::string_view tool, const Json& input,
                                                   const guard::GuardContext& context);

// The decision for a built-in tool.
PermissionDecision check_permission(PermissionMode mode, std::string_view tool, const Json& input,
                                    const PermissionScope& scope, std::span<const std::string> rules);

// The decision for any tool: external tools (a record given) by their own rules, built-in
// ones through `check_permission`.
PermissionDecision gate_tool_call(const std::optional<ExternalTool>& external, std::string_view tool,
                                  const Json& input, const PermissionScope& scope, PermissionMode mode,
                                  std::span<const std::string> rules);

}  // namespace kavra::agent
