#pragma once

#include <string>
#include <string_view>

// Ending what a remote command left running on its target. Ending the local ssh, docker or
// wsl.exe of a command does not end the command on the far side: without a terminal nothing
// hangs it up, and a `cat` of a pipe or a `sleep` in a hook runs on until it writes into the
// closed connection, which it may never do. So every command carries a tag of its own in its
// environment, which all its far-side processes inherit (those that left its process group
// included), and after a time-out or a cancel one more call over the same tools kills every
// process that carries the tag.
namespace kavra::workspace {

// The environment variable that carries the tag.
inline constexpr std::string_view far_side_tag_variable = "KAVRA_RUN_TAG";

// A new tag: 32 hexadecimal digits.
std::string new_far_side_tag();

// `command` with the tag exported first, so every process it starts inherits it.
std::string with_far_side_tag(std::string_view tag, std::string_view command);

// The shell text that kills every process of the target whose environment holds the tag, and
// the process group of each one that leads its group; a group led by an untagged process is
// never touched. It reads /proc, so on a target without it nothing is killed. It looks three
// times, for children forked while it killed their parents.
std::string far_side_kill_text(std::string_view tag);

}  // namespace kavra::workspace
