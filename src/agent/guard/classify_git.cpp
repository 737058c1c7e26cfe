#include "agent/guard/classify_families.hpp"

#include <array>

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
constexpr std::array<std::string_view, 8> kConfigChanges = {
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

// Settings given with `git -c name=value` whose value git runs as a command. Section and key
// compare without ASCII case, as git reads them; the middle part of a three-part name keeps
// its case but is not looked at.
bool setting_runs_command(std::string_view name, std::string_view value, std::string_view& script)
{
    const std::string lower = ascii_lower(name);
    script = value;
    if (lower == "core.sshcommand" || lower == "core.pager" || lower == "core.editor" || lower == "core.fsmonitor"
        || lower == "sequence.editor" || lower == "core.askpass")
        return true;
    if (lower.starts_with("alias.")) {
        if (!value.starts_with("!"))
            return false;
        script = value.substr(1);
        return true;
    }
    if (lower.starts_with("diff.") && lower.ends_with(".textconv"))
        return true;
    if (lower.starts_with("filter."))
        return true;
    return false;
}

// The `-c` settings before the sub-command; the first reason of a command one of them holds.
Reason settings_reason(const CommandView& view)
{
    const std::span<const std::string> arguments = view.arguments;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.empty() || argument.front() != '-')
            break;
        if (argument != "-c") {
            // The same value-taking options that the sub-command search skips.
            if (argument == "-C" || argument == "--git-dir" || argument == "--work-tree" || argument == "-p"
                || argument == "-n" || argument == "-f" || argument == "--file" || argument == "--namespace")
                ++i;
            continue;
        }
        if (i + 1 >= arguments.size())
            break;
        const std::string_view setting = arguments[++i];
        const std::size_t equals = setting.find('=');
        if (equals == std::string_view::npos)
            continue;
        std::string_view script;
        if (setting_runs_command(setting.substr(0, equals), setting.substr(equals + 1), script))
            if (auto reason = nested_script_reason(script, view.scan))
                return reason;
    }
    return std::nullopt;
}

}  // namespace

Reason classify_git(const CommandView& view)
{
    if (auto reason = settings_reason(view))
        return reason;

    std::vector<std::string_view> targets;
    for (const std::string& word : view.rest)
        if (word.empty() || word.front() != '-')
            targets.push_back(word);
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
        return targets.size() >= 2 || rest_has(view, kConfigChanges) ? Reason("git config: меняет настройки")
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

}  // namespace kavra::guard::classify
