#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/remote/remote_command.hpp"
#include "workspace/terminals.hpp"

// What a new terminal runs and where: a login shell in a local folder, or a login shell on a
// remote target through ssh, docker exec or wsl.exe with a terminal.
namespace kavra::workspace {

// `cwd` as the front end passed it: a remote URI opens a remote terminal (started locally in
// `home`); an existing local folder opens there; anything else, and none, opens in `home`.
TerminalLaunch plan_terminal(const std::optional<std::string>& cwd, const std::filesystem::path& home,
                             const RemoteTools& tools);

// The local shell: $SHELL when it names an executable file, else the shell of the password
// database, else /bin/bash, else /bin/sh.
std::string local_terminal_shell();

// The program's own environment ("NAME=value" each) with TERM=xterm-256color,
// COLORTERM=truecolor and TERM_PROGRAM=Kavra, and LANG=C.UTF-8 when LANG is unset.
std::vector<std::string> terminal_environment();

// The far side's line: enter the folder (a path of "/~" or below it means the far home), or
// the home when it cannot be entered, then replace itself with a login shell.
std::string remote_terminal_line(std::string_view remote_folder);

}  // namespace kavra::workspace
