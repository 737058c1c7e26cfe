#pragma once

// Runs desktop tools (desktop-file-validate, xdg-mime, gio) from tests and keeps what they say.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace kavra::test {

struct Ran {
    int status = -1;  // the exit status, -1 when it did not exit
    std::string output;
};

// Runs a program from PATH with an argv, its output (both streams) kept in `scratch`; a minute
// bounds it.
inline Ran run_program(std::vector<std::string> args, const std::filesystem::path& scratch)
{
    args.insert(args.begin(), {"timeout", "60"});
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::filesystem::path out = scratch / "run-output";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, "timeout", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Ran ran;
    if (spawned != 0)
        return ran;
    int status = 0;
    ::waitpid(pid, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(out, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    ran.output = text.str();
    return ran;
}

// Whether PATH holds an executable of that name.
inline bool have_program(const char* name)
{
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        if (::access((std::filesystem::path(path.substr(start, end - start)) / name).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

}  // namespace kavra::test
