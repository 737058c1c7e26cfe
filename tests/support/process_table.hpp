#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kavra::test {

// One process of the machine as /proc/<pid>/stat shows it.
struct ProcessRow {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t session = 0;
    char state = 0;  // 'Z' and 'X' for a process that has ended but is not reaped yet
    std::string name;
};

// Every process of the machine, zombies included.
inline std::vector<ProcessRow> machine_processes()
{
    std::vector<ProcessRow> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = read_file(entry.path() / "stat");
        const auto open_paren = stat.find('(');
        const auto close_paren = stat.rfind(')');
        if (open_paren == std::string::npos || close_paren == std::string::npos)
            continue;
        ProcessRow proc;
        proc.pid = static_cast<pid_t>(std::stol(name));
        proc.name = stat.substr(open_paren + 1, close_paren - open_paren - 1);
        long parent = 0;
        long group = 0;
        long session = 0;
        if (std::sscanf(stat.c_str() + close_paren + 1, " %c %ld %ld %ld", &proc.state, &parent, &group, &session) != 4)
            continue;
        proc.parent = static_cast<pid_t>(parent);
        proc.session = static_cast<pid_t>(session);
        found.push_back(proc);
    }
    return found;
}

}  // namespace kavra::test
