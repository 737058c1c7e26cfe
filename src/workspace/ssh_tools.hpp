#pragma once

#include "workspace/remote/remote_command.hpp"

// The located remote tools, as the state object the set-up hook registers and as the
// process-wide copy that the blocking runner reads where no state objects are at hand.
namespace kavra::workspace {

// Where ssh, docker and wsl.exe are, with the optional ssh settings. Read-only once built.
class Ssh {
public:
    explicit Ssh(RemoteTools tools)
        : tools_(std::move(tools))
    {
    }
    const RemoteTools& tools() const { return tools_; }

private:
    RemoteTools tools_;
};

// The tools as found on this machine: ssh is the bare "ssh"; docker is the first executable
// regular file named "docker" in the PATH folders, then $HOME/.docker/bin and
// $HOME/.orbstack/bin, then /usr/local/bin, else the bare "docker"; wsl is the bare "wsl.exe"
// (present only inside WSL with interop). No control folder and no configuration file.
RemoteTools locate_remote_tools();

// Stores the process-wide copy. Only the first store counts; later ones are ignored and give
// false. Thread-safe.
bool store_remote_tools(RemoteTools tools);

// The process-wide copy, or null before it was stored. Thread-safe, lock-free.
const RemoteTools* stored_remote_tools();

}  // namespace kavra::workspace
