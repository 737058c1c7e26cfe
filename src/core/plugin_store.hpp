#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

// The reading half of the plugin store: one folder per plugin under `plugins` in the home folder,
// the disabled names in `plugins.json`, and the plugin files that more than one subsystem reads
// (the MCP registry takes the plugins' servers from here). Nothing is cached: every call lists
// the store and reads the files again. Every function blocks on file work.
namespace kavra {

// 1 to 64 characters of ASCII letters, digits, ".", "_" and "-", not starting with ".".
bool is_valid_plugin_name(std::string_view name);

// A plugin file's text; nothing when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_plugin_text(const std::filesystem::path& path);

// The first of `.claude-plugin/plugin.json`, `.kavra-plugin/plugin.json` and `plugin.json` that
// can be read decides alone: its object, or nothing when it is not a JSON object.
std::optional<Json> read_plugin_manifest(const std::filesystem::path& folder);

// The names in "disabled" of `plugins.json`; a missing or broken file gives none.
std::set<std::string> read_disabled_plugins(const std::filesystem::path& home);

// Whether the folder has a manifest or any component.
bool looks_like_plugin(const std::filesystem::path& folder);

struct EnabledPlugin {
    std::string name;
    std::filesystem::path folder;
};
// The enabled plugins, sorted by name in byte order.
std::vector<EnabledPlugin> enabled_plugins(const std::filesystem::path& home);

// Every "${CLAUDE_PLUGIN_ROOT}" in the text replaced by `root`.
std::string replace_plugin_root(std::string text, std::string_view root);
// Every "${CLAUDE_PLUGIN_ROOT}" in every string of the value replaced by `root`.
Json expand_plugin_root(Json value, std::string_view root);

// `.mcp.json` of the plugin with the placeholder replaced, or nothing.
std::optional<Json> plugin_mcp_config(const std::filesystem::path& folder);
// The same with the placeholder standing for `root`: where the plugin will lie once installed.
std::optional<Json> plugin_mcp_config(const std::filesystem::path& folder, const std::filesystem::path& root);

}  // namespace kavra
