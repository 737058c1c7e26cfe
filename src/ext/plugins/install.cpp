/*
 * Turns a plugin source, a folder on disk or a git address, into candidates to show, then copies a
 * chosen one into `plugins` under the home folder. The preview clones a git address into
 * `plugins/.staging`, reads the folder and gives a candidate its path text and a fingerprint. The
 * install takes the source folder, that path and that fingerprint back, reads the source anew and
 * finds the candidate by its path. It copies the files into a hidden work folder and renames that
 * into place. Nothing is kept in memory between the two calls: the link between them is the folder
 * on disk and the fingerprint.
 */
#include "ext/plugins/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/blocking_capture.hpp"
#include "core/child_process.hpp"
#include "core/digest.hpp"
#include "core/file_descriptor.hpp"
#include "core/path_kind.hpp"
#include "core/plugin_store.hpp"
#include "core/store.hpp"
#include "core/text.hpp"

namespace kavra::ext {

namespace fs = std::filesystem;

namespace {

// Given when a source yields no candidate, so also for a marketplace whose entries were all passed
// over by `read_plugin_source`.
constexpr std::string_view no_plugin_text =
    "здесь нет плагина: нужна папка с .claude-plugin/plugin.json (или commands/, agents/, skills/) либо маркетплейс "
    ".claude-plugin/marketplace.json";
// Of git's output only this much is kept: an error text, never data.
constexpr std::size_t clone_output_keep_bytes = std::size_t{64} * 1024;

// What a fingerprint reads at most: beyond this a plugin cannot be bound to its preview.
constexpr std::size_t fingerprint_max_entries = 20000;
// The sum over the files of one tree, not a bound for a single file.
constexpr std::uint64_t fingerprint_max_bytes = std::uint64_t{256} * 1024 * 1024;

// Used at two points of `install_plugin`: for a remote entry before anything is cloned, for a
// local one after the copy is made.
constexpr std::string_view changed_since_preview_text = "файлы плагина изменились после просмотра — посмотрите его снова";
constexpr std::string_view not_previewed_text = "сначала посмотрите плагин: устанавливается только просмотренное";
// Repeats the two bounds above in words, so it has to change together with them.
constexpr std::string_view too_large_text = "плагин слишком большой: больше 20000 файлов или 256 МБ";

std::string install_system_text(const std::error_code& ec)
{
    return ec.message();
}

// Deletes a folder or file without following any link: a link itself is removed as a link.
void remove_without_following(const fs::path& path, std::error_code& ec)
{
    // When the look at the path fails with an error, `ec` stays set, neither branch runs and
    // nothing is removed.
    if (fs::is_symlink(fs::symlink_status(path, ec)))
        fs::remove(path, ec);
    else if (!ec)
        fs::remove_all(path, ec);
}

// Whether `inner` equals `outer` or lies below it, by whole components; both canonical.
bool lies_within(const fs::path& inner, const fs::path& outer)
{
    // True when `outer` runs out before a difference is found. With outer /a/b, inner /a/b/c
    // passes, while /a/bc fails at its second name; a comparison of plain text prefixes would let
    // /a/bc through.
    return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

std::string strip_leading_dot_slashes(std::string text)
{
    // Repeated, so "././x" becomes "x"; "../x" stays as it is and is left to `lies_within`.
    // `resolve_local_candidate` and `install_plugin` both use this, and must turn one path text
    // into the same folder.
    while (text.starts_with("./"))
        text.erase(0, 2);
    return text;
}

std::string text_member(const Json& object, const char* key)
{
    // A missing member and one of another type both give an empty string, so a remote entry whose
    // version is a number is listed without a version instead of being dropped.
    auto at = object.find(key);
    return at != object.end() && at->is_string() ? at->get<std::string>() : std::string();
}

constexpr std::string_view refused_address_text = "адрес плагина — https://, ssh:// или user@host:путь либо папка на диске";

constexpr bool is_ascii_letter(char c)
{
    // Compared by range and not with `std::isalpha`, which depends on the locale and is undefined
    // for negative `char` values, as bytes above 127 can be.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool is_ascii_alnum(char c)
{
    return is_ascii_letter(c) || (c >= '0' && c <= '9');
}

// The letters, digits, "+", "-" and "." of a URL scheme, after a first letter.
bool is_scheme_text(std::string_view text)
{
    // Empty text is no scheme, so a source that begins with a colon is not refused on this ground.
    if (text.empty() || !is_ascii_letter(text.front()))
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; });
}

// "user@host:path" as ssh takes it: a user and a host that cannot pass for an option, no "/"
// before the colon (git would read such a text as a local path), and a path after it.
bool is_scp_like(std::string_view source)
{
    const std::size_t colon = source.find(':');
    const std::size_t at = source.find('@');
    if (colon == std::string_view::npos || at == std::string_view::npos || at > colon)
        return false;
    const std::string_view user = source.substr(0, at);
    const std::string_view host = source.substr(at + 1, colon - at - 1);
    // Covers the part before the colon alone; the path after it may hold any characters. "./a@b:c"
    // fails here because of its "/" and is then taken as a folder.
    const bool plain = std::all_of(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return is_ascii_alnum(c) || c == '@' || c == '.' || c == '_' || c == '-';
    });
    return plain && !user.empty() && !host.empty() && !user.starts_with('-') && !host.starts_with('-')
        && colon + 1 < source.size();
}

// `refused` is kept apart from `folder` so that the user is told which addresses are accepted, and
// not that a folder of that name is missing.
enum class SourceKind { folder, git, refused };

// Plugins come over https or ssh only: plain http and git:// can be altered on the way, and
// other schemes and git's "transport::" addresses (ext:: runs a command) are never cloned.
SourceKind source_kind(std::string_view source)
{
    if (source.starts_with("https://") || source.starts_with("ssh://") || is_scp_like(source))
        return SourceKind::git;
    const std::size_t colon = source.find(':');
    if (colon != std::string_view::npos && is_scheme_text(source.substr(0, colon))
        && (source.substr(colon).starts_with("://") || source.substr(colon).starts_with("::")))
        return SourceKind::refused;
    return SourceKind::folder;
}

// A server's command line (the command and its arguments joined by blanks) or its address, as
// written in the plugin's `.mcp.json`.
std::string mcp_server_what(const Json& entry)
{
    // An entry of the wrong shape is shown as its raw JSON, so the preview still lists it under
    // its name.
    if (!entry.is_object())
        return entry.dump();
    auto text_of = [](const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); };
    auto type = entry.find("type");
    // A "type" that is a string decides alone. Without one, the entry counts as a command if it
    // has "command" or lacks "url", so with both members present the command is shown.
    const bool stdio = type != entry.end() && type->is_string() ? type->get<std::string>() == "stdio"
                                                                 : entry.contains("command") || !entry.contains("url");
    if (!stdio)
        return entry.contains("url") ? text_of(entry.at("url")) : std::string();
    // For the command "npx" and the arguments "-y" and "x" this gives "npx -y x". Nothing is
    // quoted, so one argument "a b" looks like the two arguments "a" and "b": the text is for
    // display and cannot be split back.
    std::string what = entry.contains("command") ? text_of(entry.at("command")) : std::string();
    if (auto args = entry.find("args"); args != entry.end() && args->is_array())
        for (const Json& arg : *args)
            what += " " + text_of(arg);
    return what;
}

std::vector<PluginCandidate::McpCommand> plugin_mcp_commands(const fs::path& folder, const fs::path& root)
{
    std::vector<PluginCandidate::McpCommand> commands;
    auto config = plugin_mcp_config(folder, root);
    if (!config)
        return commands;
    // The servers may lie under "mcpServers" or be the top-level object itself; without that
    // member the whole object is taken as the map from name to server.
    const Json* servers = &*config;
    if (config->is_object())
        if (auto it = config->find("mcpServers"); it != config->end())
            servers = &*it;
    if (servers->is_object())
        for (const auto& [name, entry] : servers->items())
            commands.push_back({name, mcp_server_what(entry)});
    return commands;
}

// The bytes and mode of a regular file, read without following a link and without waiting on
// a FIFO put in its place since it was listed; nothing when it is something else or over `budget`.
std::optional<std::pair<std::string, mode_t>> read_regular_file(const fs::path& path, std::uint64_t& budget)
{
    // `O_NOFOLLOW` makes the open fail on a link, and `O_NONBLOCK` lets the open of a FIFO return
    // at once, so that the check below can turn it down.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0)
        return std::nullopt;
    struct stat info {};
    // Asked of the open descriptor and not of the path, so the kind and mode belong to the very
    // file whose bytes are read.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    std::string bytes;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        // A signal may interrupt the read before any byte arrives; that is no failure of the file,
        // so the read is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        // Compared before the subtraction, because the budget is unsigned and would wrap round to
        // a huge value. The count is of bytes really read, so a file that grows meanwhile is
        // bounded too.
        if (static_cast<std::uint64_t>(n) > budget)
            return std::nullopt;
        budget -= static_cast<std::uint64_t>(n);
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    // The nine permission bits, so a change of the executable bit alone gives another fingerprint.
    return std::pair{std::move(bytes), static_cast<mode_t>(info.st_mode & 0777)};
}

// The fingerprint of a local plugin: its name and the tree that `copy_plugin_dir` copies
// (folders and regular files, no ".git"), each entry by its path inside the plugin and each
// file by its mode and the digest of its bytes. The same tree read from the source and from
// the copy gives the same text, whatever order the folders list their entries in. Nothing when
// the tree cannot be read whole or is larger than the bounds above.
std::optional<std::string> local_fingerprint(const std::string& name, const fs::path& folder)
{
    std::vector<std::pair<std::string, std::string>> records;
    // Shared by the files of the whole tree: each read lowers it for those that follow.
    std::uint64_t budget = fingerprint_max_bytes;
    // Folders still to be read, with their paths inside the plugin. A list in place of recursion
    // keeps a deeply nested tree from using up the call stack.
    std::vector<std::pair<fs::path, std::string>> pending{{folder, std::string()}};
    while (!pending.empty()) {
        // Moved out before the entry is popped, since adding subfolders below can make the vector
        // reallocate.
        auto [at, relative] = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(at, ec);
        if (ec)
            return std::nullopt;
        for (fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec)
                return std::nullopt;
            const fs::path& entry = it->path();
            // Holds at any depth, for a file of that name as well as a folder. It has to match
            // what `copy_plugin_dir` leaves out, or source and copy would get different
            // fingerprints.
            if (entry.filename() == ".git")
                continue;
            // Folders count as well as files. 20000 records are accepted; one more entry gives no
            // fingerprint at all, never one of a part of the tree.
            if (records.size() >= fingerprint_max_entries)
                return std::nullopt;
            // The path starts at the plugin's own root, as in "/commands/a.md", so the place of
            // the tree on disk does not enter the fingerprint and the copy can be compared with
            // the source.
            const std::string inner = relative + "/" + entry.filename().string();
            struct stat info {};
            // `lstat` describes a link itself, so a link to a folder is not entered and links in a
            // circle cannot make the walk endless.
            if (::lstat(entry.c_str(), &info) != 0)
                return std::nullopt;
            if (S_ISDIR(info.st_mode)) {
                records.emplace_back(inner, "d");
                pending.emplace_back(entry, inner);
                continue;
            }
            if (!S_ISREG(info.st_mode))
                continue;
            auto file = read_regular_file(entry, budget);
            if (!file)
                return std::nullopt;
            // The mode is written in decimal: a file with mode 0644 gives "f 420 " and then its
            // digest.
            records.emplace_back(inner, "f " + std::to_string(file->second) + " " + sha256_hex(file->first));
        }
    }
    std::sort(records.begin(), records.end());
    // NUL cannot occur in a name or a path, so no two trees give the same text.
    std::string text = "local";
    // For a plugin "demo" with one empty folder the text is "local", "demo", "/skills" and "d",
    // with a NUL between them. The first word keeps it apart from the texts of
    // `remote_fingerprint`.
    text += '\0';
    text += name;
    for (const auto& [path, what] : records) {
        text += '\0';
        text += path;
        text += '\0';
        text += what;
    }
    return sha256_hex(text);
}

// A remote entry's files are fetched only by the install; what the preview showed of it is
// its name and where it lies.
std::string remote_fingerprint(const std::string& name, const std::string& path_text)
{
    // `path_text` holds the address, the path and the ref as JSON, so a change of one of them in
    // the marketplace changes the fingerprint. The content of the repository takes no part in it.
    std::string text = "remote";
    text += '\0';
    text += name;
    text += '\0';
    text += path_text;
    return sha256_hex(text);
}

bool safe_remote(const PluginRemote& remote, const std::string& name)
{
    auto bad_start = [](const std::string& text) { return text.starts_with("-") || text.starts_with("/"); };
    // Stricter than a typed source: https alone, not ssh. A leading "-" could pass for an option
    // of git, and a leading "/" would make the later join with the clone folder drop the clone
    // folder. ".." is refused anywhere in the text, even in "a..b". An empty path or ref passes
    // and means the root or the default branch.
    return remote.url.starts_with("https://") && remote.path.find("..") == std::string::npos && !bad_start(remote.path)
        && remote.ref.find("..") == std::string::npos && !bad_start(remote.ref) && is_valid_plugin_name(name);
}

std::optional<PluginRemote> remote_of_entry(const Json& source)
{
    const std::string kind = text_member(source, "source");
    PluginRemote remote;
    if (kind == "github") {
        remote.url = "https://github.com/" + text_member(source, "repo") + ".git";
        remote.path = text_member(source, "path");
    } else if (kind == "url") {
        remote.url = text_member(source, "url");
    } else if (kind == "git-subdir") {
        remote.url = text_member(source, "url");
        remote.path = text_member(source, "path");
    } else {
        return std::nullopt;
    }
    remote.ref = text_member(source, "ref");
    return remote;
}

std::set<std::string> installed_names(const fs::path& home)
{
    std::set<std::string> names;
    for (const PluginInfo& plugin : installed_plugins(home))
        names.insert(plugin.name);
    return names;
}

void clean_staging(const fs::path& staging, std::chrono::seconds keep)
{
    // Cleaning is done as far as it goes: a folder that cannot be listed or an entry that cannot
    // be removed does not stop the clone that follows.
    std::error_code ec;
    fs::directory_iterator it(staging, ec);
    if (ec)
        return;
    const auto now = std::chrono::system_clock::now();
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            return;
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0)
            continue;
        const auto written = std::chrono::system_clock::time_point(std::chrono::seconds(info.st_mtim.tv_sec)
                                                                   + std::chrono::nanoseconds(info.st_mtim.tv_nsec));
        // A previewed clone is read again by `install_plugin`, so `keep` has to be longer than the
        // time a user may take between the two. An entry dated in the future has a negative age
        // and stays.
        if (now - written <= keep)
            continue;
        std::error_code ignored;
        remove_without_following(it->path(), ignored);
    }
}

}  // namespace

std::string remote_json(const PluginRemote& remote)
{
    // The result becomes part of a candidate's path, which `install_plugin` compares as text and
    // which is hashed into the fingerprint. The same remote therefore has to give the same text
    // each time, member order included.
    OrderedJson out;
    out["url"] = remote.url;
    out["path"] = remote.path;
    out["ref"] = remote.ref;
    return dump_compact(out);
}

Result<PluginRemote> parse_remote_json(std::string_view text)
{
    // Reads what `remote_json` wrote; the caller cuts off `remote_path_prefix` first. The url is
    // required, while a missing path or ref becomes empty.
    auto parsed = parse_json(text);
    if (!parsed)
        return std::move(parsed).error();
    if (!parsed->is_object())
        return Error{"ожидался объект JSON"};
    auto url = parsed->find("url");
    if (url == parsed->end() || !url->is_string())
        return Error{"нет поля url"};
    PluginRemote remote;
    remote.url = url->get<std::string>();
    remote.path = text_member(*parsed, "path");
    remote.ref = text_member(*parsed, "ref");
    return remote;
}

std::string remote_label(const PluginRemote& remote)
{
    std::string_view url = remote.url;
    while (url.starts_with("https://"))
        url.remove_prefix(8);
    while (url.ends_with(".git"))
        url.remove_suffix(4);
    std::string label(url);
    if (!remote.path.empty())
        label += "/" + remote.path;
    return label;
}

OrderedJson PluginCandidate::to_json() const
{
    OrderedJson out;
    out["name"] = name;
    out["description"] = description;
    out["version"] = version;
    out["path"] = path;
    out["commands"] = commands;
    out["agents"] = agents;
    out["skills"] = skills;
    out["hooks"] = hooks;
    out["mcp"] = mcp;
    out["installed"] = installed;
    // Null marks a local plugin; a remote one carries its label here. Null is written instead of
    // leaving the member out, as also for a hook without a matcher.
    out["remote"] = remote ? OrderedJson(*remote) : OrderedJson(nullptr);
    OrderedJson hooks_run = OrderedJson::array();
    for (const HookEntry& entry : hook_commands) {
        OrderedJson item;
        item["event"] = entry.event;
        item["matcher"] = entry.matcher ? OrderedJson(*entry.matcher) : OrderedJson(nullptr);
        item["command"] = entry.command;
        hooks_run.push_back(std::move(item));
    }
    out["hookCommands"] = std::move(hooks_run);
    OrderedJson servers_run = OrderedJson::array();
    for (const McpCommand& server : mcp_commands) {
        OrderedJson item;
        item["name"] = server.name;
        item["what"] = server.what;
        servers_run.push_back(std::move(item));
    }
    out["mcpCommands"] = std::move(servers_run);
    out["fingerprint"] = fingerprint;
    return out;
}

OrderedJson PluginPreview::to_json() const
{
    OrderedJson out;
    out["source"] = source;
    OrderedJson list = OrderedJson::array();
    for (const PluginCandidate& candidate : plugins)
        list.push_back(candidate.to_json());
    out["plugins"] = std::move(list);
    return out;
}

std::optional<PluginCandidate> resolve_local_candidate(const fs::path& source, const std::string& path_text,
                                                       const std::string& default_name,
                                                       const std::set<std::string>& installed,
                                                       const fs::path& store)
{
    // An absolute `path_text` replaces `source` in the join, and "../x" climbs out of it; neither
    // is caught here but by `lies_within` below.
    const fs::path folder = path_text == "." ? source : source / strip_leading_dot_slashes(path_text);
    std::error_code ec;
    const fs::path resolved = fs::canonical(folder, ec);
    if (ec)
        return std::nullopt;
    const fs::path resolved_source = fs::canonical(source, ec);
    if (ec)
        return std::nullopt;
    // Both paths are canonical by now, so links and ".." are already resolved. With the source
    // /a/b, the text "../c" becomes /a/c and is turned down.
    if (!lies_within(resolved, resolved_source) || !looks_like_plugin(resolved))
        return std::nullopt;
    // The manifest's name goes before the default, which stands when there is no manifest or its
    // name is not a string.
    std::string name = default_name;
    if (auto manifest = read_plugin_manifest(resolved)) {
        auto at = manifest->find("name");
        if (at != manifest->end() && at->is_string())
            name = at->get<std::string>();
    }
    // The name becomes a folder name in the store, so it is checked before `store / name` is built
    // from it.
    if (!is_valid_plugin_name(name))
        return std::nullopt;
    // The tree is read before and after what is shown of it: a change in between leaves the
    // candidate without a fingerprint, so that its install is refused rather than bound to
    // files the preview never showed.
    const std::optional<std::string> before = local_fingerprint(name, resolved);
    const PluginInfo info = plugin_summary(name, resolved, true);
    PluginCandidate candidate;
    candidate.name = name;
    candidate.description = info.description;
    candidate.version = info.version;
    // Kept as the source wrote it, not resolved: `install_plugin` looks the candidate up by
    // exactly this text.
    candidate.path = path_text;
    candidate.commands = info.commands;
    candidate.agents = info.agents;
    candidate.skills = info.skills;
    candidate.hooks = info.hooks;
    candidate.mcp = info.mcp;
    candidate.installed = installed.contains(name);
    // Read from the source but given the folder the plugin will have once installed, the same
    // `store / name` that `install_plugin` renames its copy to.
    candidate.hook_commands = plugin_hooks(resolved, store / name);
    candidate.mcp_commands = plugin_mcp_commands(resolved, store / name);
    const std::optional<std::string> after = local_fingerprint(name, resolved);
    // A tree that is over the bounds or cannot be read whole also ends without a fingerprint; the
    // candidate is still listed.
    if (before && after && *before == *after)
        candidate.fingerprint = *after;
    return candidate;
}

std::vector<PluginCandidate> read_plugin_source(const fs::path& home, const fs::path& source)
{
    // Called by both the preview and the install, so for an unchanged source it has to give the
    // same path texts each time.
    const std::set<std::string> installed = installed_names(home);
    const fs::path store = home / "plugins";
    std::string default_name = file_name_string(source);
    if (default_name.empty())
        default_name = "plugin";
    std::vector<PluginCandidate> found;
    const fs::path marketplace = source / ".claude-plugin" / "marketplace.json";
    // The source's own manifest goes before a marketplace file beside it. Without a manifest, a
    // folder that merely looks like a plugin, say by its commands/, counts as one only when there
    // is no marketplace file. Once this branch is taken the marketplace is not tried, even if the
    // candidate is turned down.
    if (read_plugin_manifest(source) || (looks_like_plugin(source) && !is_file_path(marketplace))) {
        if (auto candidate = resolve_local_candidate(source, ".", default_name, installed, store))
            found.push_back(std::move(*candidate));
        return found;
    }
    // Only a regular file is read: a FIFO in its place would hold the fetch forever.
    if (!is_file_path(marketplace))
        return found;
    auto text = read_text_file(marketplace);
    if (!text)
        return found;
    auto root = parse_json(*text);
    if (!root || !root->is_object())
        return found;
    auto plugins = root->find("plugins");
    if (plugins == root->end() || !plugins->is_array())
        return found;
    for (const Json& entry : *plugins) {
        // An entry that cannot be used is passed over, here and below, so one bad entry does not
        // hide the others.
        if (!entry.is_object() || !entry.contains("source"))
            continue;
        // For a local entry this is only the default that the plugin's manifest can replace; for a
        // remote one it is the name itself.
        const std::string name = text_member(entry, "name");
        const Json& entry_source = entry.at("source");
        if (entry_source.is_string()) {
            auto candidate = resolve_local_candidate(source, entry_source.get<std::string>(), name, installed, store);
            if (!candidate)
                continue;
            if (candidate->description.empty())
                candidate->description = text_member(entry, "description");
            found.push_back(std::move(*candidate));
            continue;
        }
        if (!entry_source.is_object())
            continue;
        auto remote = remote_of_entry(entry_source);
        if (!remote || !safe_remote(*remote, name))
            continue;
        PluginCandidate candidate;
        candidate.name = name;
        candidate.description = text_member(entry, "description");
        candidate.version = text_member(entry, "version");
        // The prefix tells `install_plugin` that the rest is JSON for `parse_remote_json` and not
        // a folder inside the source.
        candidate.path = std::string(remote_path_prefix) + remote_json(*remote);
        candidate.installed = installed.contains(name);
        candidate.remote = remote_label(*remote);
        candidate.fingerprint = remote_fingerprint(name, candidate.path);
        found.push_back(std::move(candidate));
    }
    return found;
}

Result<fs::path> git_clone_plugin(const fs::path& home, const std::string& url, const std::optional<std::string>& ref,
                                  const CloneLimits& limits)
{
    const fs::path staging = home / "plugins" / ".staging";
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec)
        return Error{ErrorCode::io, install_system_text(ec)};
    // Old clones are removed here, at the start of the next one, because a successful clone has to
    // outlive this call.
    clean_staging(staging, limits.staging_keep);
    // A fresh name for each clone, so two running at once do not share a folder.
    const fs::path target = staging / random_id();

    process::ProcessSpec spec;
    spec.program = "git";
    spec.args = {"clone", "--depth", "1"};
    if (ref && !ref->empty()) {
        // `--branch` takes the name of a branch or a tag, not a commit hash.
        spec.args.push_back("--branch");
        spec.args.push_back(*ref);
    }
    // Ends git's options, so the address and the folder after it cannot be read as one.
    spec.args.push_back("--");
    spec.args.push_back(url);
    spec.args.push_back(target.string());
    // Only https and ssh, also for a redirect git is told to follow: an https address must not
    // end in a plain-http fetch.
    spec.env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_ALLOW_PROTOCOL", "https:ssh"}};
    // With no input and the terminal prompt turned off, git fails when it needs a password for an
    // https address instead of waiting for one.
    spec.input = process::Input::null_device;
    auto started = process::ChildProcess::start(spec);
    if (!started) {
        if (started.error().code == ErrorCode::not_found)
            return Error{ErrorCode::not_found, "git не установлен"};
        return std::move(started).error();
    }
    // Destroyed on every way out: a git still running then is killed and reaped elsewhere.
    const std::unique_ptr<process::ChildProcess> child = std::move(*started);
    process::CapturedOutput captured;
    process::BlockingCapture how;
    how.stdout_keep = clone_output_keep_bytes;
    how.stderr_keep = clone_output_keep_bytes;
    // Measured on the steady clock, so setting the system time neither shortens nor prolongs the
    // limit.
    how.deadline = std::chrono::steady_clock::now() + limits.run_limit;
    auto ended = process::capture_blocking(*child, captured, how);
    auto drop_target = [&target] {
        std::error_code ignored;
        remove_without_following(target, ignored);
    };
    if (!ended || *ended != process::CaptureEnd::exited) {
        // The whole tree is killed, since git runs helper processes of its own, and the child is
        // reaped before the folder is deleted; otherwise git could still be writing into it.
        process::kill_process_tree(*child->slot());
        (void)child->reap();
        drop_target();
        if (!ended)
            return std::move(ended).error();
        return Error{ErrorCode::timed_out, "не удалось скачать: git не уложился в отведённое время"};
    }
    const int status = child->reap();
    if (status != 0) {
        drop_target();
        // The text comes from another program and may hold any bytes or be cut at the bound above,
        // so it is made valid UTF-8 before it goes into the message.
        return Error{ErrorCode::failed,
                     "не удалось скачать: " + std::string(text::trim(text::to_valid_utf8(captured.stderr_bytes)))};
    }
    return target;
}

Result<PluginPreview> preview_plugin_source(const fs::path& home, std::string_view source, const CloneLimits& limits)
{
    const std::string trimmed(text::trim(source));
    if (trimmed.empty())
        return Error{"укажите папку или ссылку на git-репозиторий"};
    fs::path folder;
    const SourceKind kind = source_kind(trimmed);
    if (kind == SourceKind::refused)
        return Error{ErrorCode::invalid_argument, std::string(refused_address_text)};
    if (kind == SourceKind::git) {
        auto clone = git_clone_plugin(home, trimmed, std::nullopt, limits);
        if (!clone)
            return std::move(clone).error();
        folder = std::move(*clone);
    } else {
        folder = trimmed;
        if (!is_folder_path(folder))
            return Error{ErrorCode::not_found, "папки " + trimmed + " нет"};
    }
    PluginPreview preview;
    preview.plugins = read_plugin_source(home, folder);
    if (preview.plugins.empty())
        return Error{std::string(no_plugin_text)};
    // For a git address this is the folder of the clone, not the address. The caller hands it back
    // to `install_plugin`, which then reads the same files without cloning again.
    preview.source = path_display_string(folder);
    return preview;
}

Result<PluginInfo> install_plugin(const fs::path& home, const std::string& source, const std::string& path,
                                  const std::optional<std::string>& fingerprint, const CloneLimits& limits)
{
    // Only a previewed plugin is installed: without the preview's fingerprint nothing ties the
    // install to what the user saw.
    if (!fingerprint)
        return Error{ErrorCode::invalid_argument, std::string(not_previewed_text)};
    const fs::path source_folder(source);
    std::optional<PluginCandidate> chosen;
    // The source is read again, and `path` has to equal one that it offers now. When two entries
    // share a path, the first is taken.
    for (PluginCandidate& candidate : read_plugin_source(home, source_folder))
        if (candidate.path == path) {
            chosen = std::move(candidate);
            break;
        }
    if (!chosen)
        return Error{ErrorCode::not_found, "плагин не найден в источнике"};
    const bool remote_entry = path.starts_with(remote_path_prefix);
    // A remote entry can be compared at once, because its fingerprint covers only the name and the
    // address, so a changed entry costs no download.
    if (remote_entry && chosen->fingerprint != *fingerprint)
        return Error{ErrorCode::failed, std::string(changed_since_preview_text)};

    fs::path plugin_folder;
    if (remote_entry) {
        auto remote = parse_remote_json(std::string_view(path).substr(remote_path_prefix.size()));
        if (!remote)
            return std::move(remote).error();
        auto clone = git_clone_plugin(home, remote->url, remote->ref, limits);
        if (!clone)
            return std::move(clone).error();
        plugin_folder = remote->path.empty() ? *clone : *clone / remote->path;
        // Two error codes, because the second call would clear an error left by the first. The
        // folder is checked again after the clone, since a link in the repository can lead outside
        // it.
        std::error_code ec;
        const fs::path resolved = fs::canonical(plugin_folder, ec);
        std::error_code clone_ec;
        const fs::path resolved_clone = fs::canonical(*clone, clone_ec);
        if (ec || clone_ec || !lies_within(resolved, resolved_clone) || !looks_like_plugin(resolved))
            return Error{ErrorCode::not_found, "в " + remote_label(*remote) + " нет плагина"};
        plugin_folder = resolved;
    } else {
        plugin_folder = path == "." ? source_folder : source_folder / strip_leading_dot_slashes(path);
    }

    const fs::path store = home / "plugins";
    std::error_code ec;
    fs::create_directories(store, ec);
    if (ec)
        return Error{ErrorCode::io, install_system_text(ec)};
    // The work folder lies in the store itself, so the rename at the end stays within one file
    // system, where it needs no second copy. Its name starts with a full stop, as in ".demo-" and
    // then the random id.
    const fs::path work = store / ("." + chosen->name + "-" + random_id());
    auto copied = copy_plugin_dir(plugin_folder, work);
    if (!copied) {
        std::error_code ignored;
        remove_without_following(work, ignored);
        return Error{ErrorCode::io, "не удалось скопировать плагин: " + copied.error().message};
    }
    // The copy, not the source, is compared with the preview: the source may change while it is
    // read, and what is compared is then exactly what goes into the store.
    if (!remote_entry) {
        // Built with the same name as in the preview, because the name is part of the hashed text.
        const std::optional<std::string> copied_fingerprint = local_fingerprint(chosen->name, work);
        if (!copied_fingerprint || *copied_fingerprint != *fingerprint) {
            std::error_code ignored;
            remove_without_following(work, ignored);
            if (!copied_fingerprint)
                return Error{ErrorCode::failed, std::string(too_large_text)};
            return Error{ErrorCode::failed, std::string(changed_since_preview_text)};
        }
    }
    const fs::path final_folder = store / chosen->name;
    struct stat info {};
    // `lstat` also finds a link whose target is gone. What is there has to be removed first,
    // because a rename cannot replace a folder that is not empty.
    if (::lstat(final_folder.c_str(), &info) == 0) {
        remove_without_following(final_folder, ec);
        if (ec)
            return Error{ErrorCode::io, install_system_text(ec)};
    }
    fs::rename(work, final_folder, ec);
    if (ec)
        return Error{ErrorCode::io, install_system_text(ec)};
    // The list of disabled plugins is only read here, so a plugin that was disabled before is
    // still disabled after it is installed again.
    const bool enabled = !read_disabled_plugins(home).contains(chosen->name);
    return plugin_summary(chosen->name, final_folder, enabled);
}

}  // namespace kavra::ext
