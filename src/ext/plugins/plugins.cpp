/*
 * Keeps the plugin store on disk: it lists the plugins found as folders, sums up what each one
 * contributes, and switches, deletes and copies them. Listing combines two sources, the folders
 * themselves and the set of disabled names, so a plugin without a record there counts as enabled.
 * Toggling and removing first resolve the name to an existing folder and touch the state only
 * after that. Missing plugin files leave zeros or empty fields in a summary, while a failed
 * switch, delete or copy is returned as an error.
 */
#include "ext/plugins/plugins.hpp"

#include "core/path_kind.hpp"
#include "core/plugin_store.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "ext/hooks/hooks_config.hpp"

#include <algorithm>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kavra::ext {

namespace fs = std::filesystem;

namespace {

// One lock for every change of `plugins.json` in this process.
std::mutex& plugin_state_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// Counts direct entries only. A missing folder sets `ec` in the constructor, so the loop never
// starts and the count is 0. The extension match is case-sensitive: "a.md" counts, "a.MD" does
// not.
std::uint64_t count_md(const fs::path& folder)
{
    std::uint64_t count = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".md")
            ++count;
    return count;
}

// A skill is an entry that holds a SKILL.md: `skills/a/SKILL.md` counts as one, a SKILL.md lying
// directly in `skills` does not count.
std::uint64_t count_skills(const fs::path& folder)
{
    std::uint64_t count = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (is_file_path(it->path() / "SKILL.md"))
            ++count;
    return count;
}

std::string system_text(const std::error_code& ec)
{
    return ec.message();
}

}  // namespace

std::optional<std::string> set_plugin_state(const fs::path& home, std::string_view name, bool enabled)
{
    std::lock_guard held(plugin_state_mutex());
    std::set<std::string> disabled = read_disabled_plugins(home);
    if (enabled)
        disabled.erase(std::string(name));
    else
        disabled.insert(std::string(name));
    // The set makes the written list sorted and free of duplicates, and switching a name to the
    // state it already has changes nothing in it. The file is written anew with "disabled" as its
    // one key.
    Json list = Json::array();
    for (const std::string& each : disabled)
        list.push_back(each);
    auto written = write_pretty_json(home / "plugins.json", Json{{"disabled", std::move(list)}});
    if (!written)
        return written.error().message;
    return std::nullopt;
}

OrderedJson PluginInfo::to_json() const
{
    OrderedJson out;
    out["name"] = name;
    out["description"] = description;
    out["version"] = version;
    out["path"] = path;
    out["enabled"] = enabled;
    out["commands"] = commands;
    out["agents"] = agents;
    out["skills"] = skills;
    out["hooks"] = hooks;
    out["mcp"] = mcp;
    return out;
}

PluginInfo plugin_summary(const std::string& name, const fs::path& folder, bool enabled)
{
    PluginInfo info;
    info.name = name;
    info.path = folder.string();
    info.enabled = enabled;
    if (auto manifest = read_plugin_manifest(folder)) {
        if (auto d = manifest->find("description"); d != manifest->end() && d->is_string())
            info.description = d->get<std::string>();
        if (auto v = manifest->find("version"); v != manifest->end() && v->is_string())
            info.version = v->get<std::string>();
    }
    info.commands = count_md(folder / "commands");
    info.agents = count_md(folder / "agents");
    info.skills = count_skills(folder / "skills");
    info.hooks = plugin_hooks(folder).size();
    if (auto config = plugin_mcp_config(folder)) {
        // The servers may sit under "mcpServers" or be the top-level object itself:
        // {"mcpServers":{"db":{}}} and {"db":{}} both give "db". The pointer refers into `config`,
        // which outlives the loop.
        const Json* servers = &*config;
        if (config->is_object())
            if (auto it = config->find("mcpServers"); it != config->end())
                servers = &*it;
        if (servers->is_object())
            for (const auto& [server, value] : servers->items()) {
                (void)value;
                info.mcp.push_back(server);
            }
    }
    return info;
}

std::vector<PluginInfo> installed_plugins(const fs::path& home)
{
    std::vector<PluginInfo> plugins;
    const std::set<std::string> disabled = read_disabled_plugins(home);
    std::error_code ec;
    for (fs::directory_iterator it(home / "plugins", ec), end; !ec && it != end; it.increment(ec)) {
        // The cleaned name serves the checks, the record and the lookup among the disabled names;
        // the files are still opened through the entry's own path.
        const std::string name = text::to_valid_utf8(it->path().filename().string());
        if (!is_valid_plugin_name(name) || !is_folder_path(it->path()) || !looks_like_plugin(it->path()))
            continue;
        plugins.push_back(plugin_summary(name, it->path(), !disabled.contains(name)));
    }
    std::sort(plugins.begin(), plugins.end(), [](const PluginInfo& a, const PluginInfo& b) { return a.name < b.name; });
    return plugins;
}

std::vector<HookEntry> plugin_hooks(const fs::path& folder)
{
    return plugin_hooks(folder, folder);
}

// Files are read from `folder`, but commands and environment get `root_folder`, so a plugin can be
// shown from one place with the paths it will have in another.
std::vector<HookEntry> plugin_hooks(const fs::path& folder, const fs::path& root_folder)
{
    auto text = read_plugin_text(folder / "hooks" / "hooks.json");
    if (!text)
        return {};
    auto parsed = parse_hooks(*text);
    if (!parsed)
        return {};
    const std::string root = root_folder.string();
    for (HookEntry& entry : *parsed) {
        entry.command = replace_plugin_root(std::move(entry.command), root);
        entry.env.emplace_back("CLAUDE_PLUGIN_ROOT", root);
    }
    // `*parsed` is not a local variable by itself, so without the explicit move the vector would
    // be copied.
    return std::move(*parsed);
}

namespace {

// The folder of an installed plugin, or the error of an unknown name.
Result<fs::path> installed_plugin_folder(const fs::path& home, std::string_view name)
{
    // The name is checked before it becomes part of a path, because `remove_plugin` deletes
    // whatever folder this returns.
    if (!is_valid_plugin_name(name))
        return Error{"неверное имя плагина"};
    fs::path folder = home / "plugins" / std::string(name);
    if (!is_folder_path(folder))
        return Error{"плагина «" + std::string(name) + "» нет"};
    return folder;
}

}  // namespace

Result<void> toggle_plugin(const fs::path& home, std::string_view name, bool enabled)
{
    if (auto folder = installed_plugin_folder(home, name); !folder)
        return folder.error();
    // The optional holds the error text, so a value here means failure.
    if (auto failed = set_plugin_state(home, name, enabled))
        return Error{std::move(*failed)};
    return {};
}

Result<void> remove_plugin(const fs::path& home, std::string_view name)
{
    auto found = installed_plugin_folder(home, name);
    if (!found)
        return found.error();
    const fs::path& folder = *found;
    std::error_code ec;
    // A linked plugin (a development checkout) loses the link only; remove_all never follows
    // the links inside a real folder either.
    if (fs::is_symlink(fs::symlink_status(folder, ec)))
        fs::remove(folder, ec);
    else
        fs::remove_all(folder, ec);
    // A failed delete returns before the state is touched, so a disabled plugin that is still
    // partly there stays disabled.
    if (ec)
        return Error{system_text(ec)};
    (void)set_plugin_state(home, name, true);
    // The folder is already gone here, so a failed write of the state does not turn the removal
    // into an error. When the write succeeds, a later plugin of the same name starts enabled.
    return {};
}

Result<void> copy_plugin_dir(const fs::path& from, const fs::path& to)
{
    // An explicit list of folders to copy: a deep tree cannot exhaust the stack.
    std::vector<std::pair<fs::path, fs::path>> pending{{from, to}};
    while (!pending.empty()) {
        // The pair is moved out before `pop_back` destroys its slot; the loop below may also grow
        // the vector, which would invalidate a reference into it.
        auto [source, target] = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::create_directories(target, ec);
        if (ec)
            return Error{system_text(ec)};
        fs::directory_iterator it(source, ec);
        if (ec)
            return Error{system_text(ec)};
        for (fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec)
                return Error{system_text(ec)};
            const fs::path& entry = it->path();
            // The test is on the name alone, so a regular file called ".git", as git worktrees and
            // submodules have, is skipped too.
            if (entry.filename() == ".git")
                continue;
            struct stat info {};
            // `lstat` describes a link itself; `stat` would report its target, and linked folders
            // would then be walked and linked files copied.
            if (::lstat(entry.c_str(), &info) != 0)
                return Error{system_text(std::error_code(errno, std::generic_category()))};
            if (S_ISDIR(info.st_mode)) {
                pending.emplace_back(entry, target / entry.filename());
                continue;
            }
            // Links, FIFOs (a read would hang), sockets and devices (endless) are not copied.
            if (!S_ISREG(info.st_mode))
                continue;
            const fs::path destination = target / entry.filename();
            fs::copy_file(entry, destination, fs::copy_options::overwrite_existing, ec);
            if (ec)
                return Error{system_text(ec)};
            // The mask keeps the nine permission bits: 04755 & 0777 gives 0755, so a script stays
            // executable but loses setuid.
            const auto mode = static_cast<fs::perms>(info.st_mode & 0777);
            fs::permissions(destination, mode, fs::perm_options::replace, ec);
            if (ec)
                return Error{system_text(ec)};
        }
    }
    return {};
}

}  // namespace kavra::ext
