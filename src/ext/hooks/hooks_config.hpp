#pragma once

#include "core/result.hpp"
#include "ext/hooks/hook_entry.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Hook files: the format shared by the user's, the project's and the plugins' files, their
// readers, and the project fingerprint the trust list is bound to. Nothing is cached: every
// call reads the files again. The readers block on file work.
namespace kavra::ext {

// The four events a hooks file may name, compared byte for byte.
inline constexpr std::string_view hook_events[] = {"PostToolUse", "PreToolUse", "Stop", "UserPromptSubmit"};

// The entries of a hook text (wrapped {"hooks": {...}} or bare), event by event in key byte
// order, then group by group and hook by hook in file order. Fails with "не JSON: …", the
// "expected an object" text, or "неверный matcher «…»: …" (the whole text then gives nothing).
Result<std::vector<HookEntry>> parse_hooks(std::string_view text);

// `hooks.json` in the folder: an unreadable or missing file gives no entries and no error; a
// broken one no entries and "{path}: {error}".
struct HookFileRead {
    std::vector<HookEntry> hooks;
    std::optional<std::string> error;
};
HookFileRead read_hooks_file(const std::filesystem::path& folder);

// What a project folder's hook files hold.
struct ProjectHooks {
    std::vector<std::string> files;  // the files that gave at least one hook, in reading order
    std::vector<HookEntry> hooks;
    // SHA-256 of the counting files' texts and of the project files the hooks' commands start
    // (`files_started_by_command_line`); empty without hooks.
    std::string fingerprint;
    std::optional<std::string> error;  // the last reading error
};
// Reads `.kavra/hooks.json` and the "hooks" member of `.claude/settings.json`.
ProjectHooks load_project_hooks(const std::filesystem::path& project);

// The sample that `hooks_file` writes when the user has no hooks file yet.
std::string sample_hooks_text();

}  // namespace kavra::ext
