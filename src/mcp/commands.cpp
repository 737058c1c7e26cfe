/*
 * Answers the window's commands that list, edit, restart and trust MCP servers. Each handler
 * checks its arguments, does its file work in a lambda on the blocking pool and touches the
 * `McpManager` back in the coroutine, after that work succeeded. The commands that edit the user's
 * file, and the restart, just drop servers from the manager; `mcp_list` is what asks for them
 * again and starts their connections. A project's servers are shown with a fingerprint of the
 * files read, which `mcp_trust` needs back before it trusts them.
 */
#include "mcp/commands.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/app.hpp"
#include "host/call.hpp"
#include "host/dispatcher.hpp"
#include "core/home.hpp"
#include "core/runtime.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "core/trust_list.hpp"
#include "mcp/mcp_manager.hpp"
#include "mcp/project.hpp"

namespace kavra::mcp {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using host::Call;

fs::path mcp_home(const Call& call)
{
    return call.app().state<KavraHome>().dir;
}

// What `run` of a server shows: the command and its arguments with single blanks, or the URL.
std::string what_runs(const McpServerConfig& config)
{
    // The arguments are joined without quoting, so the text is for display and cannot be split
    // back: "npx" with "-y" and "a b" gives "npx -y a b".
    if (config.transport.kind == TransportKind::stdio) {
        std::string out = config.transport.command;
        for (const std::string& arg : config.transport.args)
            out += " " + arg;
        return out;
    }
    return config.transport.url ? config.transport.url->href() : std::string();
}

OrderedJson tool_names(const std::vector<McpTool>& tools)
{
    OrderedJson names = OrderedJson::array();
    for (const McpTool& tool : tools)
        names.push_back(tool.name);
    return names;
}

// The defaults describe a trusted, unchanged server that is off and has no tools, so the disabled
// branch of `mcp_list` sets no more than `source` and `state`.
struct EntryState {
    bool enabled = false;
    std::string state;
    std::optional<std::string> error;
    std::vector<McpTool> tools;
    std::string source;
    bool trusted = true;
    bool changed = false;
};

// One element of the list, members in the screen's order.
OrderedJson server_entry(const McpServerConfig& config, const EntryState& state)
{
    OrderedJson out;
    out["name"] = config.name;
    out["kind"] = kind_name(config.transport.kind);
    out["enabled"] = state.enabled;
    out["state"] = state.state;
    // A missing error is sent as null, so the member is present in each entry.
    out["error"] = state.error ? OrderedJson(*state.error) : OrderedJson(nullptr);
    out["toolCount"] = state.tools.size();
    out["tools"] = tool_names(state.tools);
    out["source"] = state.source;
    out["trusted"] = state.trusted;
    out["changed"] = state.changed;
    // `entry` is a `Json` and the reply an `OrderedJson`; going through text converts one into the
    // other.
    out["config"] = OrderedJson::parse(config.entry.dump());
    return out;
}

// A cwd that is absent or blank is no folder; otherwise the text exactly as given.
std::optional<fs::path> folder_of(const std::optional<std::string>& cwd)
{
    if (!cwd || text::trim(*cwd).empty())
        return std::nullopt;
    return fs::path(*cwd);
}

// What `mcp_list` reads of the files, in one go on the blocking pool.
struct ListedFiles {
    // The project's servers as read, whether trusted or not. `mcp_list` shows them as untrusted
    // rows or uses them to name a server's source.
    McpServerSet project;
    std::string fingerprint;
    bool trusted = false;
    bool changed = false;
    McpServerSet effective;
    McpServerSet user;
};

// Stops at the first file that cannot be read, so the list is either complete or an error. Without
// a folder `project` stays empty and `trusted` false, and the untrusted rows of `mcp_list` then
// come to none.
Result<ListedFiles> read_listed_files(const fs::path& home, const std::optional<fs::path>& folder)
{
    ListedFiles out;
    if (folder) {
        const auto files = project_mcp_files(home, *folder);
        ProjectMcpRead read = read_project_mcp(*folder, files);
        // A broken project file fails the whole list here, whereas `mcp_project` reports it inside
        // its reply.
        if (!read.servers)
            return read.servers.error();
        out.project = std::move(*read.servers);
        out.fingerprint = std::move(read.fingerprint);
        const ProjectTrust trust = project_trust(trusted_mcp_file(home), *folder, out.fingerprint, !files.empty());
        out.trusted = trust.trusted;
        out.changed = trust.changed;
    }
    auto effective = collect_mcp_servers(home, folder);
    if (!effective)
        return effective.error();
    out.effective = std::move(*effective);
    // The user's file is read by itself as well, because the effective set does not tell
    // `mcp_list` which file a server came from.
    auto user = read_mcp_config_file(user_mcp_file(home));
    if (!user)
        return user.error();
    out.user = std::move(*user);
    return out;
}

asio::awaitable<Result<Json>> mcp_list(Call& call)
{
    auto cwd = call.optional_arg<std::string>("cwd");
    if (!cwd)
        co_return std::move(cwd).error();
    auto& registry = call.app().state<McpManager>();
    const std::optional<fs::path> folder = folder_of(*cwd);

    // Home and folder are captured by value, as the job runs on a thread of the pool and not in
    // this coroutine.
    auto read = [home = mcp_home(call), folder] { return read_listed_files(home, folder); };
    auto files = co_await run_blocking_result(call.app().runtime(), read);
    if (!files)
        co_return files.error();
    const McpServerSet& project = files->project;
    const bool trusted = files->trusted;
    // The manager gets the effective set before the loop below asks it for servers, so an
    // untrusted project's servers are not what it is told to keep.
    co_await registry.retain(files->effective);

    OrderedJson list = OrderedJson::array();
    // These rows never reach `registry.server`, so listing an untrusted project starts nothing of
    // it. A name that is also in the effective set gets a second row from the loop below.
    if (!trusted) {
        const bool changed = files->changed;
        for (const auto& [name, config] : project) {
            OrderedJson entry = server_entry(config, EntryState{.enabled = false, .state = "untrusted", .error = {},
                                                                .tools = {}, .source = "project", .trusted = false,
                                                                .changed = changed});
            // What `mcp_trust` must be given back to trust exactly these servers.
            entry["fingerprint"] = files->fingerprint;
            list.push_back(std::move(entry));
        }
    }
    for (const auto& [name, config] : files->effective) {
        EntryState state;
        // For a name in both files the project wins when trusted: "db" is then "project", and
        // "user" while the project is untrusted. The last branch covers a name found in neither
        // set.
        if (trusted && project.contains(name))
            state.source = "project";
        else if (files->user.contains(name))
            state.source = "user";
        else
            state.source = "project";
        // A disabled server is taken out of the manager and its row built from the config alone;
        // asking `registry.server` for it would bring it back.
        if (config.disabled) {
            co_await registry.remove(name);
            state.state = "disabled";
            list.push_back(server_entry(config, state));
            continue;
        }
        auto server = co_await registry.server(config);
        state.enabled = true;
        if (server->busy()) {
            // Somebody connects or disconnects it now: no second connect is started.
            state.state = "connecting";
            list.push_back(server_entry(config, state));
            continue;
        }
        state.state = server->status();
        // A server not connected yet is connected now, in the background: the list shows it
        // connecting, so the settings page (which knows no "disconnected") reads it again
        // until the connect ends.
        if (state.state == "disconnected")
            state.state = "connecting";
        state.error = server->error();
        state.tools = server->tools().value_or(std::vector<McpTool>{});
        list.push_back(server_entry(config, state));
        // The row is already in the list, so it shows the state from before this call. The call is
        // made for each enabled server that is not busy, whatever its status.
        co_await connect_in_background(server, registry.version());
    }
    co_return host::ordered_result(list);
}

// Whether a text of the entry (a key or a value, at any depth) holds a NUL. The command, its
// arguments, folder and environment reach the system, which would take them cut at the NUL
// ("/bin/sleep\0x" would start /bin/sleep). Walked with a stack of its own: the entry is input.
bool entry_holds_nul(const Json& entry)
{
    // The stack holds pointers into `entry`, which stays unchanged during the walk. For an entry
    // whose "env" object has a bad key, the outer object is popped first, its "env" value pushed,
    // and the key found when that value is popped.
    std::vector<const Json*> pending{&entry};
    while (!pending.empty()) {
        const Json* value = pending.back();
        pending.pop_back();
        if (value->is_string() && text::holds_nul(value->get_ref<const std::string&>()))
            return true;
        if (value->is_object()) {
            for (const auto& [key, item] : value->items()) {
                if (text::holds_nul(key))
                    return true;
                pending.push_back(&item);
            }
        } else if (value->is_array()) {
            for (const Json& item : *value)
                pending.push_back(&item);
        }
    }
    return false;
}

// Replaces the user's whole file with the given config: a server left out of `config` is gone
// afterwards. Parsing and the NUL check come before the write, so a refused config leaves both the
// file and the running servers as they were.
asio::awaitable<Result<Json>> mcp_save(Call& call)
{
    auto config = call.arg<Json>("config");
    if (!config)
        co_return std::move(config).error();
    auto servers = parse_mcp_config(*config);
    if (!servers)
        co_return servers.error();
    for (const auto& [name, server] : *servers) {
        if (text::holds_nul(name) || entry_holds_nul(server.entry))
            co_return Error(ErrorCode::invalid_argument,
                            "в настройках сервера «" + host::quoted_input(name) + "» не может быть нулевого символа");
    }
    auto write = [file = user_mcp_file(mcp_home(call)), servers = std::move(*servers)]() -> Result<void> {
        // `held` has to live until the write has returned, so it is a named variable and not a
        // discarded result.
        auto held = lock_mcp_file(file);
        return write_mcp_config_file(file, servers);
    };
    auto written = co_await run_blocking_result(call.app().runtime(), write);
    if (!written)
        co_return written.error();
    auto& registry = call.app().state<McpManager>();
    // Each server the manager knows is dropped, a project's included, without comparing old and
    // new settings. The next `mcp_list` sets them up from the files as they are then.
    for (const std::string& name : registry.names())
        co_await registry.remove(name);
    co_return Json(nullptr);
}

// Reads the user's file, changes one server of it and writes it back, under the file's lock.
// Blocks: callers run it on the blocking pool.
template<typename Change>
Result<void> change_user_server(const fs::path& file, const std::string& name, Change change)
{
    // The lock is taken before the read, so reading, changing and writing are one step. If two
    // toggles both read first and then wrote, the second write would undo the first.
    auto held = lock_mcp_file(file);
    auto servers = read_mcp_config_file(file);
    if (!servers)
        return servers.error();
    // An unknown name returns before the write, so the file is not rewritten for nothing.
    auto found = servers->find(name);
    if (found == servers->end())
        return Error("сервер «" + host::quoted_input(name) + "» не найден в пользовательском конфиге");
    // `found` is not used after this call, so `change` may erase the server and make the iterator
    // invalid, as `mcp_remove` does.
    change(*servers, found);
    return write_mcp_config_file(file, *servers);
}

// Turns a server of the user's file on or off. A name that stands in a project's file alone gives
// the "not found" error, as the project's files are not edited here.
asio::awaitable<Result<Json>> mcp_toggle(Call& call)
{
    auto name = call.arg<std::string>("name");
    if (!name)
        co_return std::move(name).error();
    auto enabled = call.arg<bool>("enabled");
    if (!enabled)
        co_return std::move(enabled).error();
    auto change = [file = user_mcp_file(mcp_home(call)), name = *name, disabled = !*enabled] {
        return change_user_server(file, name, [disabled](McpServerSet&, McpServerSet::iterator server) {
            // The field and the raw entry must agree: `mcp_list` decides by the field, while
            // `server_entry` sends the raw entry to the screen.
            server->second.disabled = disabled;
            server->second.entry["disabled"] = disabled;
        });
    };
    auto changed = co_await run_blocking_result(call.app().runtime(), change);
    if (!changed)
        co_return changed.error();
    // Done for both directions. After a switch on, `mcp_list` asks for the server afresh; after a
    // switch off, it shows the server as disabled.
    co_await call.app().state<McpManager>().remove(*name);
    co_return Json(nullptr);
}

// Erases the server from the user's file first and drops it from the manager after, so a failed
// write leaves it running. If a trusted project has the same name, a later `mcp_list` may bring up
// the project's server.
asio::awaitable<Result<Json>> mcp_remove(Call& call)
{
    auto name = call.arg<std::string>("name");
    if (!name)
        co_return std::move(name).error();
    auto change = [file = user_mcp_file(mcp_home(call)), name = *name] {
        return change_user_server(file, name, [](McpServerSet& servers, McpServerSet::iterator server) {
            servers.erase(server);
        });
    };
    auto changed = co_await run_blocking_result(call.app().runtime(), change);
    if (!changed)
        co_return changed.error();
    co_await call.app().state<McpManager>().remove(*name);
    co_return Json(nullptr);
}

// Drops the server from the manager and connects nothing itself; the new connection comes with the
// next `mcp_list`.
asio::awaitable<Result<Json>> mcp_restart(Call& call)
{
    auto name = call.arg<std::string>("name");
    if (!name)
        co_return std::move(name).error();
    // A server the user configured or one that runs now (a project's) can be restarted; any
    // other name is refused as its sibling commands refuse it.
    McpManager& manager = call.app().state<McpManager>();
    const auto running = manager.names();
    // The user's file is read just for a name the manager does not know. A project's server that
    // is not running is therefore refused unless the user's file has the same name.
    if (std::find(running.begin(), running.end(), *name) == running.end()) {
        auto configured = [file = user_mcp_file(mcp_home(call))]() { return read_mcp_config_file(file); };
        auto servers = co_await run_blocking_result(call.app().runtime(), configured);
        if (!servers)
            co_return servers.error();
        if (!servers->contains(*name))
            co_return Error("сервер «" + host::quoted_input(*name) + "» не найден");
    }
    co_await manager.remove(*name);
    co_return Json(nullptr);
}

// Describes a project's servers for the trust question without connecting them or touching the
// manager.
asio::awaitable<Result<Json>> mcp_project(Call& call)
{
    auto cwd = call.arg<std::string>("cwd");
    if (!cwd)
        co_return std::move(cwd).error();
    auto work = [home = mcp_home(call), folder = fs::path(*cwd)]() -> Result<Json> {
        const auto files = project_mcp_files(home, folder);
        OrderedJson out;
        // The members are set up front, so a folder without files gives a reply of the same shape
        // and order as one with servers.
        out["servers"] = OrderedJson::array();
        out["trusted"] = false;
        out["changed"] = false;
        out["error"] = nullptr;
        out["file"] = "";
        out["fingerprint"] = "";
        if (files.empty())
            return host::ordered_result(out);
        std::string shown;
        for (const fs::path& file : files)
            shown += (shown.empty() ? "" : ", ") + file.string();
        // One read of the files gives the servers shown, the trust state and the fingerprint
        // that `mcp_trust` gets back, so all three describe the same bytes.
        ProjectMcpRead read = read_project_mcp(folder, files);
        // The last argument says that the project has files; the empty case has already returned.
        const ProjectTrust trust = project_trust(trusted_mcp_file(home), folder, read.fingerprint, true);
        out["trusted"] = trust.trusted;
        out["changed"] = trust.changed;
        // A file that cannot be parsed is no failure of the command: the reply carries the message
        // in "error", with the trust state, file names and fingerprint still filled in.
        if (!read.servers) {
            out["error"] = read.servers.error().message;
        } else {
            for (const auto& [name, config] : *read.servers) {
                OrderedJson item;
                item["name"] = name;
                item["kind"] = kind_name(config.transport.kind);
                item["what"] = what_runs(config);
                out["servers"].push_back(std::move(item));
            }
        }
        out["file"] = shown;
        out["fingerprint"] = read.fingerprint;
        return host::ordered_result(out);
    };
    co_return co_await run_blocking_result(call.app().runtime(), work);
}

// Gives or takes back trust in a project's files. Giving it writes the trust list and leaves the
// manager alone, so the servers start with the next `mcp_list`; taking it back also updates the
// manager at once.
asio::awaitable<Result<Json>> mcp_trust(Call& call)
{
    auto args = host::project_trust_args(call);
    if (!args)
        co_return std::move(args).error();
    const fs::path home = mcp_home(call);
    const fs::path folder(args->cwd);
    if (args->trust) {
        // Trust is given to the servers the user was shown: the fingerprint of that reading
        // comes back with the click, and files that changed since are refused, not trusted unseen.
        auto give = [home, folder, shown = args->fingerprint]() -> Result<void> {
            const auto files = project_mcp_files(home, folder);
            if (files.empty())
                return Error("в папке нет .kavra/mcp.json и .mcp.json");
            ProjectMcpRead read = read_project_mcp(folder, files);
            // Starts as success. A read error is put in it and passed on instead of returned here,
            // so `trust_shown_project` gets it together with both fingerprints.
            Result<void> usable;
            if (!read.servers)
                usable = read.servers.error();
            return trust_shown_project(trusted_mcp_file(home), folder, shown, read.fingerprint, std::move(usable));
        };
        auto given = co_await run_blocking_result(call.app().runtime(), give);
        if (!given)
            co_return given.error();
        co_return Json(nullptr);
    }
    auto take_back = [home, folder]() -> Result<McpServerSet> {
        // The trust entry is cleared before the servers are collected, so the set returned is
        // worked out without that trust. The other order would give the manager the project's
        // servers to keep.
        auto set = trust_list_set(trusted_mcp_file(home), folder, std::nullopt);
        if (!set)
            return set.error();
        return collect_mcp_servers(home, folder);
    };
    auto effective = co_await run_blocking_result(call.app().runtime(), take_back);
    if (!effective)
        co_return effective.error();
    // Hands over the set collected without the trust, so servers that came from this project alone
    // are no longer among those to keep.
    co_await call.app().state<McpManager>().retain(*effective);
    co_return Json(nullptr);
}

}  // namespace

// The names are what the window calls, so renaming one here breaks its callers. The handlers are
// coroutines and are therefore added with `add_async`.
void register_mcp_commands(host::Dispatcher& dispatcher)
{
    dispatcher.add_async("mcp_list", mcp_list);
    dispatcher.add_async("mcp_save", mcp_save);
    dispatcher.add_async("mcp_toggle", mcp_toggle);
    dispatcher.add_async("mcp_remove", mcp_remove);
    dispatcher.add_async("mcp_restart", mcp_restart);
    dispatcher.add_async("mcp_project", mcp_project);
    dispatcher.add_async("mcp_trust", mcp_trust);
}

}  // namespace kavra::mcp
