#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"

// The run's allow rules: texts that "always" answers add to the chat ("Read", "Edit",
// "Write", "Bash(…)", "Browser(…)", "WebFetch(…)", "Computer", external tool names,
// "Guard(…)"), matched here as whole, case-sensitive strings. Pure functions; none fail.
namespace kavra::agent {

// The shell operators that make a command more than one simple command. A prefix rule never
// allows a command holding any of them.
inline constexpr std::array<std::string_view, 10> SHELL_OPERATORS = {
    "&&", "||", ";", "|", ">", "<", "$(", "`", "\n", "&",
};

// Commands whose rule proposal keeps their second word ("npm install", not just "npm").
inline constexpr std::array<std::string_view, 16> RULE_PREFIX_TOOLS = {
    "git", "npm", "pnpm", "yarn", "bun", "cargo", "go", "docker",
    "kubectl", "brew", "pip", "pip3", "uv", "make", "gh", "npx",
};

// Words that run whatever follows them (shells, wrappers, interpreters): a one-word prefix
// rule for one of them would allow every command, so the exact command is proposed instead.
// A word is compared by its last path component, so "/bin/bash" counts as "bash"; a first word
// that assigns a variable ("X=1 make") is treated the same way.
inline constexpr std::array<std::string_view, 40> CODE_RUNNING_WORDS = {
    "bash", "sh", "zsh", "dash", "ksh", "fish", "pwsh", "powershell", "cmd", "env",
    "sudo", "doas", "su", "eval", "exec", "command", "builtin", "xargs", "nohup", "timeout",
    "nice", "ionice", "stdbuf", "setsid", "time", "watch", "flock", "busybox", "ssh", "python",
    "python3", "node", "deno", "bun", "npx", "perl", "ruby", "php", "lua", "osascript",
};

bool contains_shell_operator(std::string_view command);

// True when the list holds exactly this rule.
bool has_rule(std::span<const std::string> rules, std::string_view rule);

// Whether a "Bash(<command>)" or "Bash(<prefix>:*)" rule allows the input's `command`
// (a non-string command is the empty command; the command is trimmed).
bool bash_rule_allows(std::span<const std::string> rules, const Json& input);
bool bash_rule_allows_command(std::span<const std::string> rules, std::string_view command);

// "Browser(<host>)" / "WebFetch(<host>)" for a host; no host matches nothing.
bool browser_rule_allows(const std::optional<std::string>& host, std::span<const std::string> rules);
bool webfetch_rule_allows(const std::optional<std::string>& host, std::span<const std::string> rules);
bool has_browser_eval_rule(std::span<const std::string> rules);
bool has_computer_rule(std::span<const std::string> rules);

// The rule that an "always" answer to this call would store, or nothing.
std::optional<std::string> suggest_rule(std::string_view tool, const Json& input);

}  // namespace kavra::agent
