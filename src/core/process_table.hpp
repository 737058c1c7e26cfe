#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kavra::process {

// One process as /proc/<pid>/stat describes it.
struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    char state = 0;    // 'Z' and 'X' for a process that has ended but is not reaped yet
    std::string name;  // the command name, as between the parentheses
};

// Every process of the machine, zombies and dead ones included, read from /proc/<pid>/stat at
// one pass. A process that ends during the pass, or whose stat cannot be read or parsed, is
// left out. The command name in parentheses may hold anything, so the fields are read after
// the last ')'.
std::vector<ProcessEntry> all_processes();

// The processes of `all_processes` that still run: zombies and dead ones left out.
std::vector<ProcessEntry> running_processes();

}  // namespace kavra::process
