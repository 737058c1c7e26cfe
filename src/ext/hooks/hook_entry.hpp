#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The hook record shared by the hook files, the plugins and the agent runtime.
namespace kavra::ext {

// A user's matcher compiled once as the anchored PCRE2 pattern "^(?:matcher)$" (UTF, Unicode
// classes). Matching runs under match and depth limits, so a pattern from a plugin's file
// cannot stall a run: a match that hits a limit counts as no match. Immutable and thread-safe.
class HookPattern {
public:
    // Fails with PCRE2's own description of the fault.
    static Result<std::shared_ptr<const HookPattern>> compile(std::string_view matcher);
    ~HookPattern();
    HookPattern(const HookPattern&) = delete;
    HookPattern& operator=(const HookPattern&) = delete;

    // Whether the pattern matches the whole tool name.
    bool matches(std::string_view tool) const;

    struct Impl;

private:
    explicit HookPattern(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// One hook command as read from a file.
struct HookEntry {
    std::string event;                            // "PreToolUse", "PostToolUse", "UserPromptSubmit" or "Stop"
    std::optional<std::string> matcher;           // absent: every call
    std::shared_ptr<const HookPattern> pattern;   // the matcher compiled; set exactly when there is one
    std::string command;                          // passed to the shell exactly as written
    std::vector<std::pair<std::string, std::string>> env;  // a plugin's CLAUDE_PLUGIN_ROOT
    std::uint16_t timeout_s = 60;                 // 1 to 600

    // Whether the entry applies to a tool call of this name; every entry applies when no name
    // is given (the prompt and stop events).
    bool fits(std::optional<std::string_view> tool) const
    {
        return !tool || !pattern || pattern->matches(*tool);
    }
};

// What running the hooks of one event gave.
struct HookOutcome {
    std::string context;               // the trimmed output of each hook that exited 0, each + "\n"
    std::optional<std::string> block;  // set when a hook exited 2: the reason
};

}  // namespace kavra::ext
