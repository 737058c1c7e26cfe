#pragma once

#include <sys/types.h>

#include <optional>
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

// The user that owns the process (the owner of /proc/<pid>); none when it does not exist.
std::optional<uid_t> process_owner(pid_t pid);

// The process's command name (/proc/<pid>/comm without its line end); none when it does not
// exist.
std::optional<std::string> process_command(pid_t pid);

// The process as /proc/<pid>/stat describes it; none when it does not exist.
std::optional<ProcessEntry> process_entry(pid_t pid);

}  // namespace kavra::process
