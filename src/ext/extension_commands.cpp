/*
 * Answers the hooks, plugins and definitions commands: a handler reads its arguments from the
 * Call, runs the matching function on the files and returns JSON or an Error. Synchronous handlers
 * do their file work before they return. The coroutine handlers first take what they need out of
 * the Call, then give a lambda to the blocking pool and await its result. Trusting a project's
 * hooks takes two calls in order: hooks_project supplies the fingerprint and hooks_trust must
 * bring it back. No handler keeps state in memory between calls, so an answer reflects the files
 * as they are when it runs.
 */
#include "ext/extension_commands.hpp"

#include "host/app.hpp"
#include "host/call.hpp"
#include "host/dispatcher.hpp"
#include "core/home.hpp"
#include "core/runtime.hpp"
#include "core/system_reason.hpp"
#include "core/text.hpp"
#include "core/trust_list.hpp"
#include "ext/defs/definitions.hpp"
#include "ext/hooks/hooks_config.hpp"
#include "ext/plugins/install.hpp"
#include "ext/plugins/plugins.hpp"

#include <climits>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace kavra::ext {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using host::Call;


// Returned by value, so the lambdas sent to the blocking pool own their copy of the path and do
// not reach back into the Call or the app state from another thread.
fs::path home_of(const Call& call)
{
    return call.app().state<KavraHome>().dir;
}

// Sends the four fields a reader of the screen can check. The compiled pattern and the environment
// pairs stay behind; the timeout is in seconds.
OrderedJson hook_to_json(const HookEntry& entry)
{
    OrderedJson out;
    out["event"] = entry.event;
    // Null stands for "every call". Both arms are spelled as OrderedJson because the conditional
    // operator needs one common type.
    out["matcher"] = entry.matcher ? OrderedJson(*entry.matcher) : OrderedJson(nullptr);
    out["command"] = entry.command;
    out["timeout"] = entry.timeout_s;
    return out;
}

// Starts from an explicit array: a default-built value is null, so an empty hook list would
// otherwise reach the caller as null instead of [].
OrderedJson hooks_to_json(const std::vector<HookEntry>& hooks)
{
    OrderedJson out = OrderedJson::array();
    for (const HookEntry& entry : hooks)
        out.push_back(hook_to_json(entry));
    return out;
}

// Keeps "no text" (null) apart from an empty text (""), which the caller may need to tell a
// missing error from a blank one.
OrderedJson optional_text(const std::optional<std::string>& text)
{
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// Takes the error number as an argument instead of reading errno itself, because building the
// message could overwrite errno.
Error create_file_error(const fs::path& path, int error_number)
{
    return Error{ErrorCode::io, "не удалось создать файл " + path.string() + ": " + system_reason(error_number),
                 system_text(error_number)};
}

Error create_folder_error(const fs::path& folder, const std::error_code& error)
{
    return Error{ErrorCode::io, "не удалось создать папку " + folder.string() + ": " + system_reason(error),
                 error.message()};
}

// A plain write: the file is the user's to edit, and it does not exist yet.
Result<void> write_plain(const fs::path& path, const std::string& bytes)
{
    // The "x" flag makes the open fail when the path already exists. Callers look first, but a
    // file that appears between their look and this line is still not truncated.
    std::FILE* file = std::fopen(path.c_str(), "wbx");
    if (file == nullptr)
        return create_file_error(path, errno);
    // A short count means the write failed. Its errno is saved on the next line because fclose may
    // replace it.
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    const int saved = errno;
    // Small texts usually sit in the stream's buffer until now, so a full disk may show up only
    // here. The result of closing therefore counts as much as that of writing.
    const bool closed = std::fclose(file) == 0;
    // Reports the cause of the first failure: the saved number when the write fell short, the
    // current errno when only the close failed.
    if (!written || !closed)
        return create_file_error(path, written ? errno : saved);
    return {};
}

// Returns the path of the user's hooks.json, first writing the sample there when the path is free,
// so the caller gets a file that can be opened.
Result<Json> hooks_file(Call& call)
{
    const fs::path path = home_of(call) / "hooks.json";
    // The link itself is examined, not its target, so a dangling link counts as present and is
    // left alone.
    std::error_code ec;
    (void)fs::symlink_status(path, ec);
    // An absent path also sets the error code, and that is the case looked for. Other failures,
    // such as a folder that may not be searched, take the same branch, and the open in write_plain
    // then reports the reason.
    if (ec) {
        auto written = write_plain(path, sample_hooks_text());
        if (!written)
            return written.error();
    }
    return Json(path.string());
}

// A faulty hooks.json does not fail the command: the fault travels in "error" beside the path, so
// the screen can still say which file to mend.
Result<Json> hooks_list(Call& call)
{
    const fs::path home = home_of(call);
    const fs::path path = home / "hooks.json";
    HookFileRead read = read_hooks_file(home);
    std::error_code ec;
    OrderedJson out;
    out["path"] = path.string();
    // Tells a missing file from one that holds no hooks, since both give an empty "hooks" array.
    // The error code is passed only to keep the call from throwing; a failed look reads as false.
    out["exists"] = fs::is_regular_file(path, ec);
    out["hooks"] = hooks_to_json(read.hooks);
    out["error"] = optional_text(read.error);
    return host::ordered_result(out);
}

// Shows a project's hooks together with their trust. Loading and the trust lookup happen in one
// piece of work, so the hooks, the fingerprint and the trust flags in one answer describe the same
// reading of the files.
asio::awaitable<Result<Json>> hooks_project(Call& call)
{
    auto cwd = call.arg<std::string>("cwd");
    if (!cwd)
        co_return std::move(cwd).error();
    const fs::path trust_file = home_of(call) / "trusted-hooks.json";
    auto work = [trust_file, cwd = std::move(*cwd)]() -> Result<Json> {
        ProjectHooks project = load_project_hooks(cwd);
        // The last argument tells the lookup whether the project has hooks at all;
        // load_project_hooks computes no fingerprint when there are none.
        const ProjectTrust trust = project_trust(trust_file, cwd, project.fingerprint, !project.hooks.empty());
        OrderedJson out;
        out["files"] = project.files;
        out["hooks"] = hooks_to_json(project.hooks);
        // The caller has to keep this value and pass it to hooks_trust, which compares it with a
        // fresh one.
        out["fingerprint"] = project.fingerprint;
        out["error"] = optional_text(project.error);
        out["trusted"] = trust.trusted;
        out["changed"] = trust.changed;
        return host::ordered_result(out);
    };
    co_return co_await run_blocking_result(call.app().runtime(), work);
}

// Gives or withdraws trust for one project folder and answers null on success. Both directions
// write through the same trust file that hooks_project reads.
asio::awaitable<Result<Json>> hooks_trust(Call& call)
{
    // Trust is given to the hooks the user was shown: `hooks_project`'s fingerprint comes back
    // with the click, and hooks that changed since are refused rather than trusted unseen.
    auto args = host::project_trust_args(call);
    if (!args)
        co_return std::move(args).error();
    const fs::path trust_file = home_of(call) / "trusted-hooks.json";
    auto work = [trust_file, cwd = std::move(args->cwd), trust = args->trust,
                 shown = std::move(args->fingerprint)]() -> Result<Json> {
        Result<void> set;
        if (trust) {
            // Loaded again instead of relying on the earlier listing: the fingerprint compared
            // with the shown one must describe the files as they are now.
            ProjectHooks project = load_project_hooks(cwd);
            // Starts as success and turns into an error only when the folder has no hooks. It is
            // passed on, not returned here, so trust_shown_project receives both the fingerprints
            // and this verdict.
            Result<void> usable;
            if (project.hooks.empty())
                usable = Error{"в папке нет хуков"};
            set = trust_shown_project(trust_file, cwd, shown, project.fingerprint, std::move(usable));
        } else {
            // Withdrawing passes no fingerprint. The project's files are not read and the shown
            // value is not compared, so trust can be taken back even after the hooks changed or
            // disappeared.
            set = trust_list_set(trust_file, cwd, std::nullopt);
        }
        if (!set)
            return set.error();
        return Json(nullptr);
    };
    co_return co_await run_blocking_result(call.app().runtime(), work);
}

asio::awaitable<Result<Json>> plugins_list(Call& call)
{
    auto work = [home = home_of(call)]() -> Result<Json> {
        OrderedJson out = OrderedJson::array();
        for (const PluginInfo& plugin : installed_plugins(home))
            out.push_back(plugin.to_json());
        return host::ordered_result(out);
    };
    co_return co_await run_blocking_result(call.app().runtime(), work);
}

// Both arguments are required and checked before the work is queued, so a malformed call touches
// no file. Success answers null; the new state has to be read with plugins_list.
asio::awaitable<Result<Json>> plugin_toggle(Call& call)
{
    auto name = call.arg<std::string>("name");
    if (!name)
        co_return std::move(name).error();
    auto enabled = call.arg<bool>("enabled");
    if (!enabled)
        co_return std::move(enabled).error();
    auto work = [home = home_of(call), name = std::move(*name), enabled = *enabled]() -> Result<Json> {
        if (auto toggled = toggle_plugin(home, name, enabled); !toggled)
            return toggled.error();
        return Json(nullptr);
    };
    co_return co_await run_blocking_result(call.app().runtime(), work);
}

asio::awaitable<Result<Json>> plugin_remove(Call& call)
{
    auto name = call.arg<std::string>("name");
    if (!name)
        co_return std::move(name).error();
    auto work = [home = home_of(call), name = std::move(*name)]() -> Result<Json> {
        auto removed = remove_plugin(home, name);
        if (!removed)
            return removed.error();
        return Json(nullptr);
    };
    co_return co_await run_blocking_result(call.app().runtime(), work);
}

// Read from the app's timing before the work is queued, and used by both preview and install so
// the two run under the same clone limits.
CloneLimits clone_limits(const Call& call)
{
    const Timing& timing = call.app().timing();
    return CloneLimits{timing.plugin_clone_limit, timing.plugin_staging_keep};
}

asio::awaitable<Result<Json>> plugin_preview(Call& call)
{
    auto source = call.arg<std::string>("source");
    if (!source)
        co_return std::move(source).error();
    // The captures are evaluated here, before the lambda leaves for the pool: it owns the home
    // path, the source and the limits, and holds no reference to the Call.
    auto work = [home = home_of(call), source = std::move(*source), limits = clone_limits(call)]() -> Result<Json> {
        auto preview = preview_plugin_source(home, source, limits);
        if (!preview)
            return std::move(preview).error();
        return host::ordered_result(preview->to_json());
    };
    co_return co_await run_blocking_result(call.app().runtime(), work);
}

asio::awaitable<Result<Json>> plugin_install(Call& call)
{
    auto source = call.arg<std::string>("source");
    if (!source)
        co_return std::move(source).error();
    auto path = call.arg<std::string>("path");
    if (!path)
        co_return std::move(path).error();
    // Two layers: a failed Result is a bad argument and ends the command, while a good Result
    // holding an empty optional means no fingerprint was given and is passed to install_plugin as
    // such.
    auto fingerprint = call.optional_arg<std::string>("fingerprint");
    if (!fingerprint)
        co_return std::move(fingerprint).error();
    auto work = [home = home_of(call), source = std::move(*source), path = std::move(*path),
                 fingerprint = std::move(*fingerprint), limits = clone_limits(call)]() -> Result<Json> {
        auto installed = install_plugin(home, source, path, fingerprint, limits);
        if (!installed)
            return std::move(installed).error();
        return host::ordered_result(installed->to_json());
    };
    co_return co_await run_blocking_result(call.app().runtime(), work);
}

// Three outcomes: an error for a bad "cwd", an empty optional when it is absent, or the project
// path. With the empty optional the list functions search only the plugins' and the user's
// folders.
Result<std::optional<fs::path>> project_arg(Call& call)
{
    auto cwd = call.optional_arg<std::string>("cwd");
    if (!cwd)
        return std::move(cwd).error();
    if (!*cwd)
        return std::optional<fs::path>();
    // The first star opens the Result, the second the optional inside it; both were checked above.
    return std::optional<fs::path>(fs::path(**cwd));
}

// Rereads the definition folders on each call, so an edited SKILL.md shows up without a restart.
// Only the header data and the path are sent, not the skill's instructions.
Result<Json> skills_list(Call& call)
{
    auto project = project_arg(call);
    if (!project)
        return project.error();
    OrderedJson out = OrderedJson::array();
    for (const SkillDef& skill : list_skills(home_of(call), *project)) {
        OrderedJson item;
        item["name"] = skill.name;
        item["description"] = skill.description;
        item["scope"] = skill.scope;
        item["path"] = skill.path;
        out.push_back(std::move(item));
    }
    return host::ordered_result(out);
}

// Unlike the skill and agent lists, this one carries the full body, so the caller has the
// command's text without a second request.
Result<Json> commands_list(Call& call)
{
    auto project = project_arg(call);
    if (!project)
        return project.error();
    OrderedJson out = OrderedJson::array();
    for (const CommandDef& command : list_commands(home_of(call), *project)) {
        OrderedJson item;
        item["name"] = command.name;
        item["description"] = command.description;
        item["hint"] = command.hint;
        item["body"] = command.body;
        item["scope"] = command.scope;
        item["path"] = command.path;
        out.push_back(std::move(item));
    }
    return host::ordered_result(out);
}

Result<Json> agents_list(Call& call)
{
    auto project = project_arg(call);
    if (!project)
        return project.error();
    OrderedJson out = OrderedJson::array();
    for (const SubagentDef& agent : list_subagents(home_of(call), *project)) {
        OrderedJson item;
        item["name"] = agent.name;
        item["description"] = agent.description;
        // An empty array means the file sets no restriction, not that the agent has no tools. The
        // agent's prompt is left out of the answer.
        item["tools"] = agent.tools;
        item["scope"] = agent.scope;
        item["path"] = agent.path;
        out.push_back(std::move(item));
    }
    return host::ordered_result(out);
}

Error unknown_kind(std::string_view kind)
{
    return Error{"неизвестный вид «" + host::quoted_input(kind) + "»"};
}

// Returns the user's folder for a kind and creates it if needed, so the returned path exists even
// before the first definition is made.
Result<Json> extension_dir(Call& call)
{
    auto kind = call.arg<std::string>("kind");
    if (!kind)
        return kind.error();
    // Maps the singular kind to its folder, "agent" to "agents" for example. The match is exact,
    // and the caller's text does not become part of the path: anything else gives nullptr and is
    // refused.
    const char* folder_name = *kind == "skill" ? "skills" : *kind == "agent" ? "agents" : *kind == "command" ? "commands" : nullptr;
    if (!folder_name)
        return unknown_kind(*kind);
    const fs::path folder = home_of(call) / folder_name;
    std::error_code ec;
    // Returns false for a folder that already exists, which is fine here, so the error code is
    // tested and not the return value.
    fs::create_directories(folder, ec);
    if (ec)
        return create_folder_error(folder, ec);
    return Json(folder.string());
}

// Creates a commented starter definition in the user's folder and returns its path for editing.
// Checks run from cheap to costly: name, length, kind, then the disk, so a refused request leaves
// no folder behind. The length limit counts bytes: where NAME_MAX is 255 a name may take 252,
// which is 126 Cyrillic letters in UTF-8.
Result<Json> extension_create(Call& call)
{
    auto kind = call.arg<std::string>("kind");
    if (!kind)
        return kind.error();
    auto given = call.arg<std::string>("name");
    if (!given)
        return given.error();
    // " My Skill " becomes "my-skill": outer blanks go first, so they do not turn into hyphens,
    // and each inner space becomes one hyphen.
    std::string name = text::to_lower(text::trim(*given));
    for (char& c : name)
        if (c == ' ')
            c = '-';
    // Also keeps the path and the templates intact: without "/" or "." the name stays a single
    // path component, and without line breaks or quotes it can stand unescaped in the header
    // below.
    if (!is_valid_name(name))
        return Error{"имя — буквы, цифры, «-» и «_», без пробелов"};
    // The name becomes one file name (with ".md") or one folder name, which the system
    // limits to NAME_MAX bytes.
    if (name.size() + 3 > NAME_MAX)
        return Error{"имя слишком длинное: не больше " + std::to_string(NAME_MAX - 3) + " байт"};

    const fs::path home = home_of(call);
    fs::path file;
    std::string content;
    if (*kind == "command") {
        file = home / "commands" / (name + ".md");
        content = "---\ndescription: Что делает команда\nargument-hint: <что передать>\n---\n\n"
                  "Задача для агента. Аргументы команды: $ARGUMENTS\n";
    } else if (*kind == "agent") {
        file = home / "agents" / (name + ".md");
        content = "---\nname: " + name + "\ndescription: Когда поручать задачу этому субагенту — одной фразой\n"
                  "tools: Read, Glob, Grep, Bash\n---\n\nТы — " + name
                  + ". Опиши роль, порядок работы и каким должен быть итоговый отчёт.\n";
    } else if (*kind == "skill") {
        // A skill is a folder of its own with a fixed file name inside, while commands and agents
        // are single files named after the definition.
        file = home / "skills" / name / "SKILL.md";
        content = "---\nname: " + name
                  + "\ndescription: Когда использовать этот навык — одной фразой (по ней агент решает, загрузить ли "
                    "его)\n---\n\n# " + name
                  + "\n\nПошаговые указания агенту: что делать, в каком порядке, что проверить в конце.\n";
    } else {
        return unknown_kind(*kind);
    }
    // Here success means the name is taken, and a dangling link counts as taken too. For a skill
    // only SKILL.md is tested, so an existing folder without that file can still receive one.
    std::error_code ec;
    (void)fs::symlink_status(file, ec);
    if (!ec)
        return Error{"«" + name + "» уже есть: " + file.string()};
    // For a skill this makes the skill's own folder as well as "skills"; for the other kinds just
    // the kind's folder.
    fs::create_directories(file.parent_path(), ec);
    if (ec)
        return create_folder_error(file.parent_path(), ec);
    // If another process created the file after the check above, the exclusive open fails and the
    // command reports an error instead of replacing that file.
    auto written = write_plain(file, content);
    if (!written)
        return written.error();
    return Json(file.string());
}

}  // namespace

// Binds the names callers send to the handlers, which are local to this unit and reachable only
// through this table. A handler's return type decides its registration: plain Result goes to
// add_sync, an awaitable to add_async, so moving one to the pool means changing both.
void register_extension_commands(host::Dispatcher& dispatcher)
{
    dispatcher.add_sync("hooks_file", hooks_file);
    dispatcher.add_sync("hooks_list", hooks_list);
    dispatcher.add_async("hooks_project", hooks_project);
    dispatcher.add_async("hooks_trust", hooks_trust);
    dispatcher.add_async("plugins_list", plugins_list);
    dispatcher.add_async("plugin_toggle", plugin_toggle);
    dispatcher.add_async("plugin_remove", plugin_remove);
    dispatcher.add_async("plugin_preview", plugin_preview);
    dispatcher.add_async("plugin_install", plugin_install);
    dispatcher.add_sync("skills_list", skills_list);
    dispatcher.add_sync("commands_list", commands_list);
    dispatcher.add_sync("agents_list", agents_list);
    dispatcher.add_sync("extension_dir", extension_dir);
    dispatcher.add_sync("extension_create", extension_create);
}

}  // namespace kavra::ext
