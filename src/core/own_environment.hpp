#pragma once

// Variables this process sets for itself alone (tuning of its web engine). Programs it starts —
// terminals, the agent's commands, a link's browser, the program itself after an update — get
// the environment as the user gave it.

#include <string>
#include <string_view>
#include <vector>

namespace kavra {

// Sets `name` to `value` unless the environment already has it (the user's choice stays, and
// children inherit it as before). Call before other threads start. Called again, a variable
// set here stays this process's own; one the user has set since is the user's.
void set_for_this_process(const char* name, const char* value);

// True when `name` was set by set_for_this_process, so children must not see it.
bool kept_from_children(std::string_view name);

// The names set by set_for_this_process.
std::vector<std::string> names_kept_from_children();

// This process's environment without the variables kept from children, as NAME=value texts.
std::vector<std::string> environment_for_children();

}  // namespace kavra
