#pragma once

#include "core/json.hpp"
#include "core/result.hpp"
#include "ext/hooks/hook_entry.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The plugin store: one folder per plugin under `plugins` in the home folder, the enabled state
// in `plugins.json`, and what each plugin contributes. Nothing is cached: every call lists the
// store and reads the plugin files again. Every function blocks on file work.
namespace kavra::ext {

// 1 to 64 characters of ASCII letters, digits, ".", "_" and "-", not starting with ".".
bool is_valid_plugin_name(std::string_view name);

// The first of `.claude-plugin/plugin.json`, `.kavra-plugin/plugin.json` and `plugin.json` that
// can be read decides alone: its object, or nothing when it is not a JSON object.
std::optional<Json> read_plugin_manifest(const std::filesystem::path& folder);

// The names in "disabled" of `plugins.json`; a missing or broken file gives none.
std::set<std::string> read_disabled_plugins(const std::filesystem::path& home);

// Switches one name in `plugins.json` (the name need not name a plugin). The read, change and
// write happen under one lock, so concurrent switches all land. Gives
// "не удалось сохранить plugins.json: …" on a failed write.
std::optional<std::string> set_plugin_state(const std::filesystem::path& home, std::string_view name, bool enabled);

// Enables or disables an installed plugin: an unknown name fails as for `remove_plugin`
// ("неверное имя плагина", "плагина «{name}» нет"), a failed write as for `set_plugin_state`.
Result<void> toggle_plugin(const std::filesystem::path& home, std::string_view name, bool enabled);

// Whether the folder has a manifest or any component.
bool looks_like_plugin(const std::filesystem::path& folder);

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

struct EnabledPlugin {
    std::string name;
    std::filesystem::path folder;
};
// The enabled plugins, in the same order.
std::vector<EnabledPlugin> enabled_plugins(const std::filesystem::path& home);

// The entries of `hooks/hooks.json` with "${CLAUDE_PLUGIN_ROOT}" replaced in the commands and
// CLAUDE_PLUGIN_ROOT in their environment; none when the file is missing or broken.
std::vector<HookEntry> plugin_hooks(const std::filesystem::path& folder);
// The same with the placeholder standing for `root`: where the plugin will lie once installed.
std::vector<HookEntry> plugin_hooks(const std::filesystem::path& folder, const std::filesystem::path& root);

// Every "${CLAUDE_PLUGIN_ROOT}" in every string of the value replaced by `root`.
Json expand_plugin_root(Json value, std::string_view root);

// `.mcp.json` of the plugin with the placeholder replaced, or nothing.
std::optional<Json> plugin_mcp_config(const std::filesystem::path& folder);
std::optional<Json> plugin_mcp_config(const std::filesystem::path& folder, const std::filesystem::path& root);

// Deletes a plugin: "неверное имя плагина", "плагина «{name}» нет", or the system's text. A
// plugin folder that is a link loses the link only; links inside are removed, never followed.
// The name leaves the disabled set afterwards.
Result<void> remove_plugin(const std::filesystem::path& home, std::string_view name);

// Copies a plugin tree: folders and regular files only (links, FIFOs, sockets and devices are
// skipped), never a ".git" folder at any depth; files keep their mode without setuid, setgid
// and sticky. The first failure stops the copy and is the result (the system's text).
Result<void> copy_plugin_dir(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kavra::ext
