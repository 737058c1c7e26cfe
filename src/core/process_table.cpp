/*
 * Takes snapshots of processes from /proc. One parser turns a stat file into an entry and serves
 * both the full scan and the lookup of a single pid, while the running list is the full scan with
 * ended processes removed. Owner and command name come from separate lookups. Nothing is locked or
 * cached, so a process may end between two calls or in the middle of one, which shows as a missing
 * result.
 */
#include "core/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "core/file_descriptor.hpp"

namespace kavra::process {

namespace {

// `pid_text` must be all digits, since std::stol below throws on text that is not a number. The
// scan filters names for this, and process_entry passes a positive number.
std::optional<ProcessEntry> read_stat(std::string_view pid_text)
{
    const std::string path = "/proc/" + std::string(pid_text) + "/stat";
    FileDescriptor stat_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!stat_fd.is_open())
        return std::nullopt;
    char buffer[1024];
    const ssize_t got = ::read(stat_fd.get(), buffer, sizeof buffer - 1);
    if (got <= 0)
        return std::nullopt;
    const std::string_view stat(buffer, static_cast<std::size_t>(got));
    // The first '(' and the last ')' enclose the name even if it holds parentheses: "42 (a) b) S 1
    // 42 42" gives the name "a) b" and leaves " S 1 42 42" for the fields.
    const std::size_t open_paren = stat.find('(');
    const std::size_t close_paren = stat.rfind(')');
    if (open_paren == std::string_view::npos || close_paren == std::string_view::npos || close_paren < open_paren)
        return std::nullopt;
    // After ") ": state, ppid, pgrp, session.
    char state = 0;
    long parent = 0;
    long group = 0;
    long session = 0;
    // sscanf needs a terminated string, which a view into the buffer is not, hence the copy.
    const std::string fields(stat.substr(close_paren + 1));
    if (std::sscanf(fields.c_str(), " %c %ld %ld %ld", &state, &parent, &group, &session) != 4)
        return std::nullopt;
    return ProcessEntry{static_cast<pid_t>(std::stol(std::string(pid_text))), static_cast<pid_t>(parent),
                        static_cast<pid_t>(group), static_cast<pid_t>(session), state,
                        std::string(stat.substr(open_paren + 1, close_paren - open_paren - 1))};
}

}  // namespace

std::vector<ProcessEntry> all_processes()
{
    std::vector<ProcessEntry> table;
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return table;
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        // /proc also holds entries that are not processes, such as "self" and "meminfo"; only
        // all-digit names are pids.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        if (auto read = read_stat(name))
            table.push_back(std::move(*read));
    }
    ::closedir(dir);
    return table;
}

std::optional<ProcessEntry> process_entry(pid_t pid)
{
    if (pid <= 0)
        return std::nullopt;
    return read_stat(std::to_string(pid));
}

std::optional<uid_t> process_owner(pid_t pid)
{
    if (pid <= 0)
        return std::nullopt;
    struct stat info {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0)
        return std::nullopt;
    return info.st_uid;
}

std::optional<std::string> process_command(pid_t pid)
{
    if (pid <= 0)
        return std::nullopt;
    const std::string path = "/proc/" + std::to_string(pid) + "/comm";
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open())
        return std::nullopt;
    char buffer[256];
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    // An empty read counts as success and gives an empty name, whereas read_stat treats it as a
    // failure.
    if (got < 0)
        return std::nullopt;
    std::string command(buffer, static_cast<std::size_t>(got));
    // Removes just one line end, the one the kernel adds, so a newline belonging to the name
    // itself stays.
    if (command.ends_with('\n'))
        command.pop_back();
    return command;
}

std::vector<ProcessEntry> running_processes()
{
    std::vector<ProcessEntry> running = all_processes();
    std::erase_if(running, [](const ProcessEntry& entry) { return entry.state == 'Z' || entry.state == 'X'; });
    return running;
}

}  // namespace kavra::process
