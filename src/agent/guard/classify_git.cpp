#include "agent/guard/classify_families.hpp"

#include <array>

#include "agent/guard/arguments.hpp"
#include "agent/guard/shell_paths.hpp"

namespace kavra::guard::classify {

namespace {

constexpr std::array<std::string_view, 16> kHistoryAlways = {
    "am", "rm", "gc", "pull", "reset", "clean", "merge", "prune", "rebase", "revert", "replace", "update-ref",
    "cherry-pick", "filter-repo", "symbolic-ref", "filter-branch"};
constexpr std::array<std::string_view, 14> kBranchChanges = {
    "-d", "-D", "--delete", "-m", "-M", "--move", "-f", "--force", "-c", "-C", "--copy", "-u", "--set-upstream-to",
    "--unset-upstream"};
constexpr std::array<std::string_view, 8> kRemoteChanges = {
    "add", "rm", "remove", "rename", "prune", "set-url", "set-head", "set-branches"};
constexpr std::array<std::string_view, 8> kGitConfigChanges = {
    "--unset", "--unset-all", "--add", "--replace-all", "--remove-section", "--rename-section", "--edit", "-e"};
constexpr std::array<std::string_view, 7> kWorktreeChanges = {"add", "move", "lock", "prune", "remove", "unlock",
                                                               "repair"};
constexpr std::array<std::string_view, 7> kSubmoduleChanges = {"add",     "sync",    "update",    "deinit",
                                                                "foreach", "set-url", "set-branch"};
constexpr std::array<std::string_view, 5> kLfsChanges = {"push", "prune", "migrate", "install", "uninstall"};

std::string history_reason(std::string_view sub)
{
    return "git " + std::string(sub) + ": меняет историю или файлы рабочей копии";
}

bool rest_has(const CommandView& view, Names list)
{
    return some_argument_is(std::span<const std::string>(view.rest), list);
}

// How git uses the value of a setting that makes it run something.
enum class CommandSettingValue {
    program,          // a command line or a program
    program_or_bool,  // a program, or true/false to turn the default on or off
    bang_program,     // a command only when it begins with "!" (shell aliases, submodule update)
    command_file,     // a file or folder whose contents run commands (hooks, included settings)
    output_path,      // an absolute path is a file git writes
    transport_policy, // anything but "never" lets ext:: addresses run their command
};

struct CommandSetting {
    // Lower-case name; "*" stands for the free middle component ("diff.*.textconv") or the last
    // component ("alias.*").
    std::string_view pattern;
    CommandSettingValue value;
};

// Settings whose value git runs as a command, or that lead it to run one.
constexpr std::array kCommandSettings = std::to_array<CommandSetting>({
    {"core.sshcommand", CommandSettingValue::program},
    {"core.pager", CommandSettingValue::program},
    {"core.editor", CommandSettingValue::program},
    {"core.askpass", CommandSettingValue::program},
    {"core.gitproxy", CommandSettingValue::program},
    {"core.alternaterefscommand", CommandSettingValue::program},
    {"core.fsmonitor", CommandSettingValue::program_or_bool},
    {"core.hookspath", CommandSettingValue::command_file},
    {"sequence.editor", CommandSettingValue::program},
    {"pager.*", CommandSettingValue::program_or_bool},
    {"alias.*", CommandSettingValue::bang_program},
    {"diff.external", CommandSettingValue::program},
    {"diff.*.command", CommandSettingValue::program},
    {"diff.*.textconv", CommandSettingValue::program},
    {"difftool.*.cmd", CommandSettingValue::program},
    {"difftool.*.path", CommandSettingValue::program},
    {"merge.*.driver", CommandSettingValue::program},
    {"mergetool.*.cmd", CommandSettingValue::program},
    {"mergetool.*.path", CommandSettingValue::program},
    {"filter.*.clean", CommandSettingValue::program},
    {"filter.*.smudge", CommandSettingValue::program},
    {"filter.*.process", CommandSettingValue::program},
    {"credential.helper", CommandSettingValue::program},
    {"credential.*.helper", CommandSettingValue::program},
    {"gpg.program", CommandSettingValue::program},
    {"gpg.*.program", CommandSettingValue::program},
    {"gpg.ssh.defaultkeycommand", CommandSettingValue::program},
    {"browser.*.cmd", CommandSettingValue::program},
    {"browser.*.path", CommandSettingValue::program},
    {"help.browser", CommandSettingValue::program},
    {"web.browser", CommandSettingValue::program},
    {"instaweb.browser", CommandSettingValue::program},
    {"instaweb.httpd", CommandSettingValue::program},
    {"man.viewer", CommandSettingValue::program},
    {"man.*.cmd", CommandSettingValue::program},
    {"man.*.path", CommandSettingValue::program},
    {"guitool.*.cmd", CommandSettingValue::program},
    {"interactive.difffilter", CommandSettingValue::program},
    {"imap.tunnel", CommandSettingValue::program},
    {"uploadpack.packobjectshook", CommandSettingValue::program},
    {"remote.*.uploadpack", CommandSettingValue::program},
    {"remote.*.receivepack", CommandSettingValue::program},
    {"remote.*.vcs", CommandSettingValue::program},
    {"lfs.customtransfer.*.path", CommandSettingValue::program},
    {"submodule.*.update", CommandSettingValue::bang_program},
    {"include.path", CommandSettingValue::command_file},
    {"includeif.*.path", CommandSettingValue::command_file},
    {"init.templatedir", CommandSettingValue::command_file},
    {"protocol.allow", CommandSettingValue::transport_policy},
    {"protocol.ext.allow", CommandSettingValue::transport_policy},
    {"trace2.normaltarget", CommandSettingValue::output_path},
    {"trace2.perftarget", CommandSettingValue::output_path},
    {"trace2.eventtarget", CommandSettingValue::output_path},
});

constexpr std::array<std::string_view, 9> kGitBooleanWords = {"true", "false", "yes", "no", "on", "off", "1", "0", ""};

bool command_setting_matches(std::string_view pattern, std::string_view name)
{
    const std::size_t star = pattern.find('*');
    if (star == std::string_view::npos)
        return pattern == name;
    const std::string_view head = pattern.substr(0, star);  // "diff." or "alias."
    const std::string_view tail = pattern.substr(star + 1);  // ".textconv" or ""
    return name.size() > head.size() + tail.size() && name.starts_with(head) && name.ends_with(tail);
}

const CommandSetting* command_setting(std::string_view name)
{
    // Section and key compare without ASCII case, as git reads them; the middle component is free.
    const std::string lower = ascii_lower(name);
    for (const CommandSetting& setting : kCommandSettings)
        if (command_setting_matches(setting.pattern, lower))
            return &setting;
    return nullptr;
}

// A setting's value that git runs: its own reasons as a script only, or program_option.
Reason setting_program_reason(std::string_view option, std::string_view value, ShellScan& scan,
                              ProgramReasons which)
{
    if (which == ProgramReasons::all)
        return program_option(option, value, scan);
    if (is_harmless_program(value))
        return std::nullopt;
    return nested_script_reason(value, scan);
}

// The reason of one "name=value" given with `option` (-c, or clone's --config).
Reason setting_reason(std::string_view option, std::string_view setting, ShellScan& scan, ProgramReasons which)
{
    const std::size_t equals = setting.find('=');
    if (equals == std::string_view::npos)
        return std::nullopt;
    const CommandSetting* found = command_setting(setting.substr(0, equals));
    if (found == nullptr)
        return std::nullopt;
    const std::string_view value = setting.substr(equals + 1);
    switch (found->value) {
    case CommandSettingValue::program:
        return setting_program_reason(option, value, scan, which);
    case CommandSettingValue::program_or_bool:
        if (is_one_of(ascii_lower(value), kGitBooleanWords))
            return std::nullopt;
        return setting_program_reason(option, value, scan, which);
    case CommandSettingValue::bang_program:
        if (!value.starts_with("!"))
            return std::nullopt;
        return setting_program_reason(option, value.substr(1), scan, which);
    case CommandSettingValue::command_file:
        if (which == ProgramReasons::scripts_only || value.empty())
            return std::nullopt;
        return program_option_reason(option);
    case CommandSettingValue::output_path:
        if (which == ProgramReasons::scripts_only || !(value.starts_with("/") || value.starts_with("~")))
            return std::nullopt;
        return output_target_reason(value, scan);
    case CommandSettingValue::transport_policy:
        if (which == ProgramReasons::scripts_only || equals_ascii_nocase(value, "never"))
            return std::nullopt;
        return program_option_reason(option);
    }
    return std::nullopt;
}

// `--config-env=name=VARIABLE` takes the value from the environment, which the guard cannot
// see: any setting that can run a command asks.
Reason environment_setting_reason(std::string_view option, std::string_view setting)
{
    const std::size_t equals = setting.find('=');
    if (equals == std::string_view::npos || command_setting(setting.substr(0, equals)) == nullptr)
        return std::nullopt;
    return program_option_reason(option);
}

// The options before the sub-command: the `-c` settings that hold a command, the settings
// taken from the environment and the folder of git's own programs. With `scripts_only`, only
// the reasons of setting values that are scripts with a reason of their own.
Reason settings_reason(const CommandView& view, ProgramReasons which)
{
    const std::span<const std::string> arguments = view.arguments;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.empty() || argument.front() != '-')
            break;
        if (argument == "-c") {
            if (i + 1 >= arguments.size())
                break;
            if (auto reason = setting_reason("-c", arguments[++i], view.scan, which))
                return reason;
            continue;
        }
        if (which == ProgramReasons::scripts_only)
            continue;
        if (argument == "--config-env") {
            if (i + 1 >= arguments.size())
                break;
            if (auto reason = environment_setting_reason(argument, arguments[++i]))
                return reason;
            continue;
        }
        if (argument.starts_with("--config-env=")) {
            if (auto reason = environment_setting_reason("--config-env", std::string_view(argument).substr(13)))
                return reason;
            continue;
        }
        // Without a value --exec-path only prints the folder.
        if (argument.starts_with("--exec-path=") && argument.size() > 12)
            return program_option_reason("--exec-path");
        // The same value-taking options that the sub-command search skips.
        if (argument == "-C" || argument == "--git-dir" || argument == "--work-tree" || argument == "-p"
            || argument == "-n" || argument == "-f" || argument == "--file" || argument == "--namespace")
            ++i;
    }
    return std::nullopt;
}

// The words after the sub-command that are no options.
std::vector<std::string_view> operands_of(const CommandView& view)
{
    std::vector<std::string_view> targets;
    for (const std::string& word : view.rest)
        if (word.empty() || word.front() != '-')
            targets.push_back(word);
    return targets;
}

// clone keeps its -c and --config settings in the new repository and uses them at once.
Reason clone_settings_reason(const CommandView& view)
{
    const std::span<const std::string> rest = view.rest;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const std::string_view argument = rest[i];
        std::string_view option;
        std::string_view setting;
        if ((argument == "-c" || argument == "--config") && i + 1 < rest.size()) {
            option = argument;
            setting = rest[++i];
        } else if (argument.starts_with("--config=")) {
            option = "--config";
            setting = argument.substr(9);
        } else if (argument.starts_with("-c") && argument.size() > 2 && !argument.starts_with("--")) {
            option = "-c";
            setting = argument.substr(2);
        } else {
            continue;
        }
        if (auto reason = setting_reason(option, setting, view.scan, ProgramReasons::all))
            return reason;
    }
    return std::nullopt;
}

// Options of the sub-command that run a program, then those that name a file it writes.
Reason subcommand_options_reason(const CommandView& view)
{
    if (view.sub == "clone")
        if (auto reason = clone_settings_reason(view))
            return reason;
    const std::vector<std::string_view> targets = operands_of(view);
    if (view.sub == "bundle" && targets.size() >= 2 && targets[0] == "create")
        return output_target_reason(targets[1], view.scan);
    const std::string command = "git " + view.sub;
    if (auto reason = program_options_reason(command, view.rest, view.scan))
        return reason;
    return output_options_reason(command, view.rest, view.scan);
}

// The sub-command's own rules: pushes, commits, history and branch changes, and the folders
// that init and clone write.
Reason subcommand_reason(const CommandView& view)
{
    const std::vector<std::string_view> targets = operands_of(view);
    const std::string_view first_target = targets.empty() ? std::string_view() : targets.front();
    const std::string_view sub = view.sub;

    if (sub == "push")
        return "отправка в git (push)";
    if (sub == "commit")
        return "коммит в git";
    if (sub == "send-email" || sub == "request-pull")
        return "отправка из git (" + std::string(sub) + ")";
    if (sub.size() >= 10 && sub.starts_with("credential"))
        return "учётные данные git";

    if (is_one_of(sub, kHistoryAlways))
        return history_reason(sub);
    if (sub == "switch") {
        constexpr std::array<std::string_view, 2> create = {"-c", "--create"};
        return rest_has(view, create) ? Reason() : history_reason(sub);
    }
    if (sub == "checkout") {
        constexpr std::array<std::string_view, 1> branch = {"-b"};
        constexpr std::array<std::string_view, 1> separator = {"--"};
        return rest_has(view, branch) && !rest_has(view, separator) ? Reason() : history_reason(sub);
    }
    if (sub == "restore") {
        constexpr std::array<std::string_view, 2> staged = {"--staged", "-S"};
        constexpr std::array<std::string_view, 2> worktree = {"--worktree", "-W"};
        return rest_has(view, staged) && !rest_has(view, worktree) ? Reason() : history_reason(sub);
    }
    if (sub == "reflog")
        return first_target == "expire" || first_target == "delete" ? history_reason(sub) : Reason();
    if (sub == "stash")
        return first_target == "list" || first_target == "show" ? Reason()
                                                                  : Reason("git stash: прячет изменения рабочей копии");
    if (sub == "tag") {
        constexpr std::array<std::string_view, 4> changes = {"-d", "--delete", "-f", "--force"};
        return rest_has(view, changes) ? Reason("git tag: удаляет или переставляет метку") : Reason();
    }
    if (sub == "branch")
        return rest_has(view, kBranchChanges) ? Reason("git branch: удаляет, переименовывает или переставляет ветку")
                                              : Reason();
    if (sub == "remote")
        return is_one_of(first_target, kRemoteChanges) ? Reason("git remote: меняет адреса репозитория") : Reason();
    if (sub == "config")
        return targets.size() >= 2 || rest_has(view, kGitConfigChanges) ? Reason("git config: меняет настройки")
                                                                     : Reason();
    if (sub == "worktree")
        return is_one_of(first_target, kWorktreeChanges) ? Reason("git worktree: меняет рабочие копии") : Reason();
    if (sub == "submodule")
        return is_one_of(first_target, kSubmoduleChanges) ? Reason("git submodule: меняет подмодули") : Reason();
    if (sub == "lfs")
        return is_one_of(first_target, kLfsChanges) ? Reason("git lfs " + std::string(first_target)) : Reason();
    if (sub == "init")
        return targets.empty() ? Reason() : write_reason(targets[0], view.scan);
    if (sub == "clone")
        return targets.size() >= 2 ? write_reason(targets[1], view.scan) : Reason();
    return std::nullopt;
}

}  // namespace

// A setting whose value is a script with a reason asks first, as before; then the sub-command's
// own rules; then settings and options that run a program the guard does not know, and the
// files an option names.
Reason classify_git(const CommandView& view)
{
    if (auto reason = settings_reason(view, ProgramReasons::scripts_only))
        return reason;
    if (auto reason = subcommand_reason(view))
        return reason;
    if (auto reason = settings_reason(view, ProgramReasons::all))
        return reason;
    return subcommand_options_reason(view);
}

}  // namespace kavra::guard::classify
