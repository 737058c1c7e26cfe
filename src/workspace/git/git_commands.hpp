#pragma once

#include <cstddef>
#include <string>

namespace kavra::host {
class Dispatcher;
}

namespace kavra::workspace {

// Registers the git panel's commands: git_status, git_log, git_show, git_branches, git_switch,
// git_diff, git_files, git_commit, git_push and git_message.
void register_git_commands(host::Dispatcher& dispatcher);

// How many git_status calls for `root` are waiting now for a run that another call started.
std::size_t git_status_followers(const std::string& root);

}  // namespace kavra::workspace
