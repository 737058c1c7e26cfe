#pragma once

// Starts the real kavra-invoke for the tests that kill it or watch what it does at its exit.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace kavra::test {

// kavra-invoke with KAVRA_HOME set to `home` and each of `extra` set (NAME, value) over this
// program's environment, its input from `input_fd` and its output appended to `out`; -1 when it
// could not start.
inline pid_t start_invoke(const std::filesystem::path& home, int input_fd, const std::filesystem::path& out,
                          const std::vector<std::pair<std::string, std::string>>& extra = {})
{
    std::vector<std::string> env_text;
    for (char** entry = environ; *entry; ++entry) {
        const std::string item = *entry;
        bool replaced = item.starts_with("KAVRA_HOME=");
        for (const auto& [name, value] : extra)
            replaced = replaced || item.starts_with(name + "=");
        if (!replaced)
            env_text.push_back(item);
    }
    env_text.push_back("KAVRA_HOME=" + home.string());
    for (const auto& [name, value] : extra)
        env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& item : env_text)
        envp.push_back(item.data());
    envp.push_back(nullptr);
    std::string program = KAVRA_INVOKE_PATH;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input_fd, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

}  // namespace kavra::test
