/*
 * Turns the subcommand words of cluster, infrastructure, deployment and cloud tools into a consent
 * reason, or into nothing for reads. classify_deploy picks the path by command name. Cluster and
 * infrastructure tools are held against lists of reads, so an unlisted subcommand asks. Other
 * names go to classify_cloud_cli, which searches for listed words, so a command with none of them
 * gives nothing. classify_ansible asks for a run with arguments unless a listing or checking
 * option is present.
 */
#include "agent/guard/classify_families.hpp"

#include <array>

#include "core/text.hpp"

namespace kavra::guard::classify {

namespace {

template<std::size_t N>
using Words = std::array<std::string_view, N>;

// Searched for inside the lower-cased positionals, so `secret` also covers `secretsmanager` and
// `get-secret-value`. Entries must be lower case to match.
constexpr Words<5> kSecretWords = {"secret", "password", "token", "credential", "decrypt"};
// Compared through matches_action with the start of a lower-cased positional, so entries must be
// lower case too.
constexpr Words<50> kActionWords = {
    "delete",  "remove",   "rm",      "rb",     "mb",      "cp",     "mv",      "sync",     "mirror", "put",
    "create",  "update",   "deploy",  "terminate", "stop", "start",  "reboot",  "restart",  "run",    "apply",
    "set",     "add",      "attach",  "detach", "modify",  "upload", "publish", "invoke",   "scale",  "purge",
    "drop",    "import",   "copy",    "move",   "write",   "patch",  "replace", "destroy",  "kill",   "disable",
    "enable",  "promote",  "rollback", "release", "reset", "rotate", "revoke",  "grant",    "push",   "unset"};

// True when the positional is the word itself or continues it after `-`, `_` or `:`. With `run`,
// `run-instances` matches because the character at index 3 is `-`, while `runtime` has `t` there
// and does not.
bool matches_action(std::string_view positional, std::string_view word)
{
    if (!positional.starts_with(word))
        return false;
    if (positional.size() == word.size())
        return true;
    // The index is in range: the prefix matched and the sizes differ, so the positional is longer
    // than the word.
    const char next = positional[word.size()];
    return next == '-' || next == '_' || next == ':';
}

Reason cluster(const CommandView& view)
{
    const std::string_view sub = view.sub;
    const std::string_view second = view.second;
    if (view.name == "helm") {
        constexpr Words<14> read_only = {"list",    "ls",      "status", "get",  "show", "template",   "search",
                                         "version", "history", "lint",   "env",  "verify", "dependency", "dep"};
        constexpr Words<3> repo_reads = {"list", "ls", "update"};
        // `repo` is judged by its second word: `helm repo list` gives nothing, while `helm repo
        // add` gives a reason that names `helm repo` without the second word.
        if (sub.empty() || is_one_of(sub, read_only) || (sub == "repo" && is_one_of(second, repo_reads)))
            return std::nullopt;
        return "кластер: helm " + std::string(sub);
    }
    constexpr Words<12> read_only = {"get",     "describe", "logs",         "top",    "explain", "api-resources",
                                     "api-versions", "version", "cluster-info", "diff", "events",  "wait"};
    constexpr Words<4> config_reads = {"view", "current-context", "get-contexts", "get-clusters"};
    constexpr Words<2> auth_reads = {"whoami", "can-i"};
    // `config` and `auth` cover both reads and changes, so they are kept out of the general list
    // and need a second word from their own. `kubectl config view` gives nothing; `kubectl config
    // use-context` asks.
    if (sub.empty() || is_one_of(sub, read_only) || (sub == "config" && is_one_of(second, config_reads))
        || (sub == "auth" && is_one_of(second, auth_reads)))
        return std::nullopt;
    return "кластер: " + std::string(view.name) + " " + std::string(sub);
}

Reason infrastructure(const CommandView& view)
{
    const std::string_view sub = view.sub;
    const std::string_view second = view.second;
    if (view.name == "pulumi") {
        constexpr Words<6> read_only = {"logs", "about", "login", "whoami", "preview", "version"};
        // The empty entry lets a bare `pulumi stack` through. The `state` and `workspace` lists
        // further down have no such entry, so those words need a listed second word.
        constexpr Words<5> stack_reads = {"", "ls", "output", "select", "history"};
        constexpr Words<2> config_reads = {"", "get"};
        if (sub.empty() || is_one_of(sub, read_only) || (sub == "stack" && is_one_of(second, stack_reads))
            || (sub == "config" && is_one_of(second, config_reads)))
            return std::nullopt;
        return "инфраструктура: pulumi " + std::string(sub);
    }
    constexpr Words<10> read_only = {"plan", "validate", "fmt", "show", "output", "init", "version", "providers",
                                     "graph", "console"};
    constexpr Words<3> state_reads = {"list", "show", "pull"};
    constexpr Words<3> workspace_reads = {"list", "show", "select"};
    if (sub.empty() || is_one_of(sub, read_only) || (sub == "state" && is_one_of(second, state_reads))
        || (sub == "workspace" && is_one_of(second, workspace_reads)))
        return std::nullopt;
    return "инфраструктура: " + std::string(view.name) + " " + std::string(sub);
}

}  // namespace

Reason classify_deploy(const CommandView& view)
{
    const std::string_view name = view.name;
    if (name == "kubectl" || name == "oc" || name == "helm")
        return cluster(view);
    if (name == "terraform" || name == "tofu" || name == "terragrunt" || name == "pulumi")
        return infrastructure(view);
    // The bare command is itself a deployment, and it has to be caught here because
    // classify_cloud_cli answers an empty list of positionals with nothing.
    if (name == "vercel" || name == "surge") {
        if (view.positionals.empty())
            return "выкладка (" + std::string(name) + ")";
        return classify_cloud_cli(name, view.positionals);
    }
    if (name == "now")
        return view.positionals.empty() ? Reason("выкладка (now)") : Reason();
    return classify_cloud_cli(name, view.positionals);
}

// The first hit sets the reason, in a fixed order: secrets, then a remote shell, then change
// words. `secrets create` is therefore reported as access to secrets, although `create` is a
// change word as well.
Reason classify_cloud_cli(std::string_view name, std::span<const std::string_view> positionals)
{
    if (positionals.empty())
        return std::nullopt;
    std::vector<std::string> lowered;
    lowered.reserve(positionals.size());
    for (std::string_view positional : positionals)
        lowered.push_back(text::to_lower(positional));

    for (const std::string& positional : lowered)
        for (std::string_view word : kSecretWords)
            if (positional.find(word) != std::string::npos)
                return "секреты облака (" + std::string(name) + ")";
    // A shell on a cloud machine (gcloud compute ssh, az ssh vm, fly ssh console).
    for (const std::string& positional : lowered)
        if (positional == "ssh" || positional == "scp")
            return "подключение к другому компьютеру (" + positional + ")";
    for (const std::string& positional : lowered) {
        for (std::string_view word : kActionWords) {
            if (!matches_action(positional, word))
                continue;
            std::string text = "облако и выкладка: " + std::string(name);
            // Quotes the first three positionals, whichever one matched, which bounds the number
            // of words in the reason.
            for (std::size_t i = 0; i < lowered.size() && i < 3; ++i)
                text += " " + lowered[i];
            return text;
        }
    }
    return std::nullopt;
}

Reason classify_ansible(const CommandView& view)
{
    // Listing and checking options touch no host.
    constexpr Words<9> reading = {"--list-hosts", "--list-tasks", "--list-tags", "--syntax-check", "--check", "-C",
                                  "--version", "-h", "--help"};
    if (view.arguments.empty() || some_argument_is(view.arguments, reading))
        return std::nullopt;
    // No verb is looked for: what a playbook does is not visible in the arguments, so
    // `ansible-playbook site.yml` asks with those same words in the reason.
    std::string text = "облако и выкладка: " + std::string(view.name);
    for (std::size_t i = 0; i < view.positionals.size() && i < 3; ++i)
        text += " " + text::to_lower(view.positionals[i]);
    return text;
}

}  // namespace kavra::guard::classify
