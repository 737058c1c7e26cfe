/*
 * Decides whether a package manager command installs, publishes or changes settings, and words the
 * reason with the command's own name. Both rules compare the sub-command with fixed verb lists and
 * give nothing for a word outside them, so "pip list" passes without a reason. The general rule
 * first settles on one verb, which then picks the publishing or the installing wording. The node
 * rule is a chain of tests in which the first match returns, ending with code handed to bun, where
 * the text itself is examined.
 */
#include "agent/guard/classify_families.hpp"

#include <array>

#include "agent/guard/arguments.hpp"
#include "agent/guard/inline_code.hpp"

namespace kavra::guard::classify {

namespace {

// Must also hold every entry of kPublishVerbs: that list is consulted only after a verb was found
// here, so a verb listed only there would give no reason.
constexpr std::array<std::string_view, 21> kInstallVerbs = {
    "install", "uninstall", "remove", "rm",   "add",    "update", "upgrade", "reinstall", "sync",     "create",    "require",
    "publish", "push",      "yank",   "upload", "link", "unlink", "default", "global",    "purge",    "autoremove"};
// Verbs that put a package in front of others: they ask as publishing, so that a standing
// permission to install does not cover them.
constexpr std::array<std::string_view, 4> kPublishVerbs = {"publish", "push", "yank", "upload"};

constexpr std::array<std::string_view, 2> kAptVerbs = {"dist-upgrade", "full-upgrade"};
constexpr std::array<std::string_view, 7> kBrewVerbs = {"services", "tap", "untap", "cleanup", "pin", "unpin", "edit"};
constexpr std::array<std::string_view, 1> kRefreshVerbs = {"refresh"};
constexpr std::array<std::string_view, 1> kCargoVerbs = {"login"};

// Managers whose verb may stand one word later, as in "conda env create".
constexpr std::array<std::string_view, 12> kNestedManagers = {
    "uv", "nix", "pipx", "dart", "asdf", "mise", "conda", "mamba", "micromamba", "rustup", "dotnet", "flutter"};
constexpr std::array<std::string_view, 15> kProgramManagers = {
    "brew", "port", "snap", "apt", "apt-get", "aptitude", "yum", "dnf", "zypper", "apk", "flatpak", "choco",
    "winget", "scoop", "mas"};

// The span points into the constants above, so it stays valid after the return; other managers get
// an empty one.
Names extra_verbs(std::string_view name)
{
    if (name == "apt" || name == "apt-get" || name == "aptitude")
        return kAptVerbs;
    if (name == "brew")
        return kBrewVerbs;
    if (name == "snap" || name == "flatpak")
        return kRefreshVerbs;
    if (name == "cargo")
        return kCargoVerbs;
    return {};
}

// Holds aliases that npm accepts, "isntall" among them, so the odd spelling must stay.
constexpr std::array<std::string_view, 23> kNodeInstall = {
    "install", "i",      "in",    "ins",    "isntall", "add",  "ci",    "update", "up",     "upgrade", "remove", "rm",
    "r",       "uninstall", "un", "unlink", "link",    "ln",   "dedupe", "ddp",   "prune",  "import",  "global"};
constexpr std::array<std::string_view, 10> kNodePublish = {
    "publish", "unpublish", "deprecate", "dist-tag", "owner", "access", "adduser", "login", "logout", "token"};
constexpr std::array<std::string_view, 4> kPackageConfigChanges = {"set", "delete", "rm", "edit"};

}  // namespace

Reason classify_package_manager(const CommandView& view)
{
    const std::string_view name = view.name;
    const std::string_view sub = view.sub;
    const bool nested = is_one_of(name, kNestedManagers);

    // Package runners fetch a package and run it at once.
    if ((name == "pipx" && sub == "run") || (name == "uv" && sub == "tool" && view.second == "run"))
        return "установка пакетов (" + join_words({name, sub, name == "uv" ? view.second : ""}) + ")";

    // Only nested managers have their second word tried: "uv pip install" matches through it,
    // while "cargo search install" gives nothing.
    std::string_view verb;
    if (is_one_of(sub, kInstallVerbs) || is_one_of(sub, extra_verbs(name)))
        verb = sub;
    else if (nested && is_one_of(view.second, kInstallVerbs))
        verb = view.second;
    else
        return std::nullopt;

    const bool sub_is_install = is_one_of(sub, kInstallVerbs);
    // The second word is named only when it supplied the verb: "uv pip install" is shown whole,
    // "uv add requests" as "uv add".
    const std::string words = join_words({name, sub, nested && !sub_is_install ? view.second : ""});
    if (is_one_of(verb, kPublishVerbs))
        return "публикация пакетов (" + words + ")";
    const std::string_view kind = is_one_of(name, kProgramManagers) ? "программ" : "пакетов";
    return "установка " + std::string(kind) + " (" + words + ")";
}

Reason classify_node_manager(const CommandView& view)
{
    const std::string name(view.name);
    const std::string_view sub = view.sub;
    if (is_one_of(sub, kNodeInstall))
        return "установка пакетов (" + name + " " + std::string(sub) + ")";
    if (is_one_of(sub, kNodePublish))
        return "публикация и учётная запись (" + name + " " + std::string(sub) + ")";
    if ((sub == "config" && is_one_of(view.second, kPackageConfigChanges)) || sub == "set")
        return "настройки пакетного менеджера (" + name + " config)";
    // A bare "npm version" only prints versions; "npm version patch" has a second word and asks.
    if (sub == "version" && !view.second.empty())
        return name + " version: меняет версию, делает коммит и метку git";
    // Searches all the words, since an option's value can come before it: in "npm audit --omit dev
    // fix" the second word is "dev".
    if (sub == "audit") {
        for (const std::string& word : view.rest)
            if (word == "fix")
                return "установка пакетов (" + name + " audit fix)";
    }
    // Runners that fetch a package and run it at once.
    if ((name == "npm" && sub == "exec") || ((name == "pnpm" || name == "yarn") && sub == "dlx"))
        return "установка пакетов (" + name + " " + std::string(sub) + ")";
    // Yarn without a sub-command installs, also with options alone, as in "yarn
    // --frozen-lockfile".
    if (sub.empty() && name == "yarn" && view.positionals.empty())
        return std::string("установка пакетов (yarn)");
    // The size test guards the read of the code in arguments[1]; the flag counts only as the first
    // argument.
    if (name == "bun" && view.arguments.size() >= 2
        && (view.arguments[0] == "-e" || view.arguments[0] == "--eval" || view.arguments[0] == "-p"
            || view.arguments[0] == "--print")) {
        if (auto reason = script_effect_reason(view.arguments[1]))
            return reason;
        return inline_code_effect(view.arguments[1], CodeLanguage::javascript);
    }
    return std::nullopt;
}

}  // namespace kavra::guard::classify
