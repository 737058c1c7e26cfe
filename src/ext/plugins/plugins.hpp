#pragma once

#include "core/json.hpp"
#include "core/result.hpp"
#include "ext/hooks/hook_entry.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The plugin store: one folder per plugin under `plugins` in the home folder, the enabled state
// in `plugins.json`, and what each plugin contributes. Its reading half, which the MCP registry
// shares, is in core/plugin_store.hpp. Nothing is cached: every call lists the store and reads
// the plugin files again. Every function blocks on file work.
namespace kavra::ext {

// Switches one name in `plugins.json` (the name need not name a plugin). The read, change and
// write happen under one lock, so concurrent switches all land. Gives
// "не удалось сохранить plugins.json: …" on a failed write.
std::optional<std::string> set_plugin_state(const std::filesystem::path& home, std::string_view name, bool enabled);

// Enables or disables an installed plugin: an unknown name fails as for `remove_plugin`
// ("неверное имя плагина", "плагина «{name}» нет"), a failed write as for `set_plugin_state`.
Result<void> toggle_plugin(const std::filesystem::path& home, std::string_view name, bool enabled);

struct PluginInfo {
    std::string name;
    std::string description;
    std::string version;
    std::string path;
    bool enabled = true;
    std::uint64_t commands = 0;
    std::uint64_t agents = 0;
    std::uint64_t skills = 0;
    std::uint64_t hooks = 0;
    std::vector<std::string> mcp;

    // The record sent to the front end, keys in field order.
    OrderedJson to_json() const;
};

PluginInfo plugin_summary(const std::string& name, const std::filesystem::path& folder, bool enabled);

// Every plugin of the store, sorted by name in byte order.
std::vector<PluginInfo> installed_plugins(const std::filesystem::path& home);

// The entries of `hooks/hooks.json` with "${CLAUDE_PLUGIN_ROOT}" replaced in the commands and
// CLAUDE_PLUGIN_ROOT in their environment; none when the file is missing or broken.
std::vector<HookEntry> plugin_hooks(const std::filesystem::path& folder);
// The same with the placeholder standing for `root`: where the plugin will lie once installed.
std::vector<HookEntry> plugin_hooks(const std::filesystem::path& folder, const std::filesystem::path& root);

// Deletes a plugin: "неверное имя плагина", "плагина «{name}» нет", or the system's text. A
// plugin folder that is a link loses the link only; links inside are removed, never followed.
// The name leaves the disabled set afterwards.
Result<void> remove_plugin(const std::filesystem::path& home, std::string_view name);

// Copies a plugin tree: folders and regular files only (links, FIFOs, sockets and devices are
// skipped), never a ".git" folder at any depth; files keep their mode without setuid, setgid
// and sticky. The first failure stops the copy and is the result (the system's text).
Result<void> copy_plugin_dir(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kavra::ext
