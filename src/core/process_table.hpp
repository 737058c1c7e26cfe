#pragma once

#include <sys/types.h>

#include <vector>

namespace kavra::process {

// One process as /proc/<pid>/stat describes it.
struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
};

// Every process that still runs (zombies and dead ones left out), read from /proc/<pid>/stat
// at one pass. A process that ends during the pass, or whose stat cannot be read or parsed, is
// left out. The command name in parentheses may hold anything, so the fields are read after
// the last ')'.
std::vector<ProcessEntry> running_processes();

}  // namespace kavra::process
