#pragma once

#include <sys/resource.h>

namespace kavra {

// Raises this process's soft limit of open descriptors to its hard limit. A desktop session
// starts programs with a soft limit of 1024, which a burst of connections (a flood of the
// sign-in listener, many MCP servers and terminals) can use up; the hard limit is the one the
// administrator meant as the ceiling. Called once at a program's start, before any thread is
// made. Nothing happens when the limit cannot be read or changed.
inline void raise_open_file_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace kavra
