#include "core/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "core/file_descriptor.hpp"

namespace kavra::process {

std::vector<ProcessEntry> all_processes()
{
    std::vector<ProcessEntry> table;
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return table;
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        const std::string path = "/proc/" + std::string(name) + "/stat";
        FileDescriptor stat_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!stat_fd.is_open())
            continue;
        char buffer[1024];
        const ssize_t got = ::read(stat_fd.get(), buffer, sizeof buffer - 1);
        if (got <= 0)
            continue;
        const std::string_view stat(buffer, static_cast<std::size_t>(got));
        const std::size_t open_paren = stat.find('(');
        const std::size_t close_paren = stat.rfind(')');
        if (open_paren == std::string_view::npos || close_paren == std::string_view::npos || close_paren < open_paren)
            continue;
        // After ") ": state, ppid, pgrp, session.
        char state = 0;
        long parent = 0;
        long group = 0;
        long session = 0;
        const std::string fields(stat.substr(close_paren + 1));
        if (std::sscanf(fields.c_str(), " %c %ld %ld %ld", &state, &parent, &group, &session) != 4)
            continue;
        table.push_back({static_cast<pid_t>(std::stol(std::string(name))), static_cast<pid_t>(parent),
                         static_cast<pid_t>(group), static_cast<pid_t>(session), state,
                         std::string(stat.substr(open_paren + 1, close_paren - open_paren - 1))});
    }
    ::closedir(dir);
    return table;
}

std::vector<ProcessEntry> running_processes()
{
    std::vector<ProcessEntry> running = all_processes();
    std::erase_if(running, [](const ProcessEntry& entry) { return entry.state == 'Z' || entry.state == 'X'; });
    return running;
}

}  // namespace kavra::process
