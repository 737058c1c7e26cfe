#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace kavra::host {

// How a command runs: inside the dispatcher on the main thread, as a task on the runtime
// that answers the call, or as a task that answers on its one-shot `reply` channel while
// the call itself is answered with null at once.
enum class CommandKind { sync, async, reply };

struct CommandInfo {
    std::string_view name;
    CommandKind kind;
};

// Every command of the program, each with its kind. The list is complete: a name not in it
// is not handled.
std::span<const CommandInfo> command_table();

// Exact, case-sensitive look-up.
std::optional<CommandKind> command_kind(std::string_view name);

// The arguments of `command` that name a file or folder (local, or a remote address whose
// path part is one): a text, or an array of texts. Empty for a command without one.
std::span<const std::string_view> path_arguments(std::string_view command);

}  // namespace kavra::host
