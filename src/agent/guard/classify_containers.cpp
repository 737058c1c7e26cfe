/*
 * Gives a consent reason for container commands that are not on a list of reads and local builds.
 * The subcommand is either a plain command or an object such as `image`, whose action is then
 * split from the remaining words. A push option found anywhere in the arguments overrides both
 * lists.
 */
#include "agent/guard/classify_families.hpp"

#include <array>

#include "agent/guard/arguments.hpp"

namespace kavra::guard::classify {

namespace {

constexpr std::array<std::string_view, 17> kReadOnlyActions = {
    "", "ls", "ps", "df", "top", "use", "list", "logs", "show", "port", "pull", "build", "config", "images",
    "events", "inspect", "version"};
constexpr std::array<std::string_view, 15> kManagementObjects = {
    "compose", "container", "image", "volume", "network", "system", "context", "buildx",
    "builder", "manifest",  "plugin", "node",  "service", "stack",  "secret"};
constexpr std::array<std::string_view, 21> kReadOnlyCommands = {
    "ps",     "images", "logs", "inspect", "version", "info", "stats", "top",    "history", "search", "events",
    "port",   "diff",   "build", "pull",   "save",    "tag",  "config", "ls",   ""};

// Catches builds that send their result to a registry: `build` is on the read-only lists, so
// without this `docker buildx build --push .` would give nothing.
bool pushes(std::span<const std::string> arguments)
{
    for (const std::string& argument : arguments)
        if (argument == "--push" || argument.starts_with("--output=type=registry"))
            return true;
    return false;
}

Reason action_reason(std::string_view text, std::string_view action, bool pushing)
{
    if (is_one_of(action, kReadOnlyActions) && !pushing)
        return std::nullopt;
    // The text ends in a space when the action is empty, and an empty action gets this far only
    // with a push option.
    std::string_view trimmed = text;
    while (!trimmed.empty() && trimmed.back() == ' ')
        trimmed.remove_suffix(1);
    return "Docker: " + std::string(trimmed);
}

}  // namespace

Reason classify_containers(const CommandView& view)
{
    const bool pushing = pushes(view.arguments);
    if (view.name == "docker-compose" || view.name == "podman-compose")
        return action_reason(std::string(view.name) + " " + view.sub, view.sub, pushing);
    // For `docker image rm x` the object is `image` and the action `rm`, so the reason ends in
    // `docker image rm`. A bare `docker image` has an empty action, which is on the read-only
    // list.
    if (is_one_of(view.sub, kManagementObjects)) {
        const Subcommand action = split_subcommand(view.rest);
        return action_reason(std::string(view.name) + " " + view.sub + " " + action.name, action.name, pushing);
    }
    if (is_one_of(view.sub, kReadOnlyCommands) && !pushing)
        return std::nullopt;
    return "Docker: " + std::string(view.name) + " " + view.sub;
}

}  // namespace kavra::guard::classify
