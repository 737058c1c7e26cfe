/*
 * Reads plugins from disk: which folders under the home folder count as enabled plugins, and what
 * their manifest and server configuration say. Files pass through one reader that rejects invalid
 * UTF-8 before the JSON parser sees them, and most failures end as an empty result rather than an
 * error. Listing combines the disabled names, the name rule and a look at each folder's contents;
 * the server configuration also gets its root placeholder expanded.
 */
#include "core/path_kind.hpp"
#include "core/plugin_store.hpp"

#include <algorithm>
#include <system_error>

#include "core/store.hpp"
#include "core/text.hpp"

namespace kavra {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view plugin_root_placeholder = "${CLAUDE_PLUGIN_ROOT}";

}  // namespace

bool is_valid_plugin_name(std::string_view name)
{
    // The empty test must come before front(), which needs at least one character. Refusing a
    // leading dot also rules out "." and "..", so a valid name is a single plain folder name.
    if (name.empty() || name.size() > 64 || name.front() == '.')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_'
               || c == '-';
    });
}

std::optional<std::string> read_plugin_text(const fs::path& path)
{
    auto bytes = read_text_file(path);
    if (!bytes || !text::is_valid_utf8(*bytes))
        return std::nullopt;
    return std::move(*bytes);
}

std::optional<Json> read_plugin_manifest(const fs::path& folder)
{
    for (const fs::path& path : {folder / ".claude-plugin" / "plugin.json", folder / ".kavra-plugin" / "plugin.json",
                                 folder / "plugin.json"}) {
        auto text = read_plugin_text(path);
        // Only an unreadable or non-UTF-8 file moves the search on. Once a text was read, broken
        // JSON in it ends the search, even if a later path holds a good manifest.
        if (!text)
            continue;
        auto parsed = parse_json(*text);
        if (parsed && parsed->is_object())
            return std::move(*parsed);
        return std::nullopt;
    }
    return std::nullopt;
}

std::set<std::string> read_disabled_plugins(const fs::path& home)
{
    std::set<std::string> names;
    auto text = read_plugin_text(home / "plugins.json");
    if (!text)
        return names;
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_object())
        return names;
    auto disabled = parsed->find("disabled");
    if (disabled == parsed->end() || !disabled->is_array())
        return names;
    // Entries that are not strings are skipped one by one, so a stray number does not lose the
    // other names.
    for (const Json& name : *disabled)
        if (name.is_string())
            names.insert(name.get<std::string>());
    return names;
}

bool looks_like_plugin(const fs::path& folder)
{
    if (read_plugin_manifest(folder))
        return true;
    // The folder's presence is enough; an empty "commands" folder already makes a plugin.
    for (const char* part : {"commands", "agents", "skills"})
        if (is_folder_path(folder / part))
            return true;
    return is_file_path(folder / "hooks" / "hooks.json") || is_file_path(folder / ".mcp.json");
}

std::vector<EnabledPlugin> enabled_plugins(const fs::path& home)
{
    std::vector<EnabledPlugin> plugins;
    const std::set<std::string> disabled = read_disabled_plugins(home);
    std::error_code ec;
    // A missing "plugins" folder sets ec at once and gives an empty list. An error while advancing
    // ends the loop, and the plugins found so far are still returned.
    for (fs::directory_iterator it(home / "plugins", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = text::to_valid_utf8(it->path().filename().string());
        if (!is_valid_plugin_name(name) || disabled.contains(name) || !is_folder_path(it->path())
            || !looks_like_plugin(it->path()))
            continue;
        plugins.push_back(EnabledPlugin{name, it->path()});
    }
    // Directory iteration has no defined order, so without the sort the result could differ
    // between machines.
    std::sort(plugins.begin(), plugins.end(),
              [](const EnabledPlugin& a, const EnabledPlugin& b) { return a.name < b.name; });
    return plugins;
}

std::string replace_plugin_root(std::string text, std::string_view root)
{
    std::size_t at = 0;
    while ((at = text.find(plugin_root_placeholder, at)) != std::string::npos) {
        text.replace(at, plugin_root_placeholder.size(), root);
        // Continues after the inserted text, so a root that itself contains the placeholder is not
        // expanded again and the loop ends. With root "/p", "${CLAUDE_PLUGIN_ROOT}/a" becomes
        // "/p/a" and the search resumes at index 2.
        at += root.size();
    }
    return text;
}

Json expand_plugin_root(Json value, std::string_view root)
{
    // An explicit stack: a configuration file nested deeply must not exhaust ours.
    std::vector<Json*> pending{&value};
    // The stored pointers stay valid because only strings are overwritten; arrays and objects keep
    // their children in place. The order of visits does not matter, as each string is rewritten on
    // its own.
    while (!pending.empty()) {
        Json* at = pending.back();
        pending.pop_back();
        if (at->is_string())
            *at = replace_plugin_root(at->get<std::string>(), root);
        else if (at->is_array() || at->is_object())
            for (Json& child : *at)
                pending.push_back(&child);
    }
    return value;
}

std::optional<Json> plugin_mcp_config(const fs::path& folder)
{
    return plugin_mcp_config(folder, folder);
}

std::optional<Json> plugin_mcp_config(const fs::path& folder, const fs::path& root_folder)
{
    auto text = read_plugin_text(folder / ".mcp.json");
    if (!text)
        return std::nullopt;
    auto parsed = parse_json(*text);
    if (!parsed)
        return std::nullopt;
    // Unlike the manifest, the parsed value is not checked to be an object, so a caller may
    // receive any JSON kind.
    return expand_plugin_root(std::move(*parsed), root_folder.string());
}

}  // namespace kavra
