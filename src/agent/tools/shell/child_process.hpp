#pragma once

#include "core/child_process.hpp"

// The shell tools start their commands through the program's one process layer; these are its
// names as the shell code has always used them.
namespace kavra::agent::shell {

using process::ChildProcess;
using process::Input;
using process::kill_process_tree;
using process::PidSlot;
using process::ProcessSpec;
using process::run_quietly;

}  // namespace kavra::agent::shell
