#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/child_process.hpp"
#include "workspace/remote/remote_target.hpp"

// The local command line that runs a shell text on a remote target with `sh -c` on the far
// side: `ssh`, `docker exec` or `wsl.exe`.
namespace kavra::workspace {

// Where the three programs are and the optional ssh multiplexing and configuration.
struct RemoteTools {
    std::string ssh = "ssh";
    std::string docker = "docker";
    std::string wsl = "wsl.exe";
    // The folder of the shared connections' sockets (see ssh_control.hpp); used only while it
    // is a private folder of this user.
    std::optional<std::string> control_dir;
    std::optional<std::string> config_file;
    // ssh's ConnectTimeout (whole seconds, at least one): it also bounds the wait for a server
    // that accepts the connection and never speaks.
    std::chrono::seconds connect_timeout{10};
    // How long a shared connection's master gets to answer a check before a call replaces it.
    std::chrono::milliseconds master_check_limit{3000};
};

// A program and its arguments; no environment, folder or streams.
struct CommandLine {
    std::string program;
    std::vector<std::string> args;
};

// Builds the command line. `tty` asks for a terminal; `interactive` lets ssh ask for a
// password (no BatchMode). The command text is passed as one argument (docker, wsl) or
// as "sh -c " + sh_quote(text) for ssh.
CommandLine remote_command(const RemoteTools& tools, const RemoteTarget& target, std::string_view command, bool tty,
                           bool interactive);

// `remote_command` without a terminal, as a child to start and wait for on a blocking thread
// (the blocking runner, the stopper of a remote process group). Streams are the caller's.
process::ProcessSpec remote_blocking_command(const RemoteTools& tools, const RemoteTarget& target,
                                             std::string_view command);

// The same child for the asynchronous runtime (`run_remote`, the agent's Bash tool). Every child
// of ours already starts without a terminal or a window of its own, so the two agree here.
process::ProcessSpec remote_async_command(const RemoteTools& tools, const RemoteTarget& target,
                                          std::string_view command);

// The program word of a kind in messages: "ssh", "docker", "wsl.exe".
std::string_view remote_program_word(RemoteKind kind);

}  // namespace kavra::workspace
