#include "core/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "core/file_descriptor.hpp"

namespace kavra::process {

std::vector<ProcessEntry> running_processes()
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
        const std::size_t close_paren = stat.rfind(')');
        if (close_paren == std::string_view::npos)
            continue;
        // After ") ": state, ppid, pgrp, session.
        char state = 0;
        long parent = 0;
        long group = 0;
        long session = 0;
        const std::string fields(stat.substr(close_paren + 1));
        if (std::sscanf(fields.c_str(), " %c %ld %ld %ld", &state, &parent, &group, &session) != 4)
            continue;
        if (state == 'Z' || state == 'X')
            continue;
        table.push_back({static_cast<pid_t>(std::stol(std::string(name))), static_cast<pid_t>(parent),
                         static_cast<pid_t>(group), static_cast<pid_t>(session)});
    }
    ::closedir(dir);
    return table;
}

}  // namespace kavra::process
