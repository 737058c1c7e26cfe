#pragma once

#include <atomic>
#include <filesystem>

#include "workspace/remote/remote_command.hpp"

// The located remote tools, as the state object the set-up hook registers and as the
// process-wide copy that the blocking runner reads where no state objects are at hand.
namespace kavra::workspace {

// Where ssh, docker and wsl.exe are, with the optional ssh settings. Read-only once built.
// A control folder in the tools belongs to the state: its shared connections end, and the
// folder goes, at `close_connections` or with the state, whichever comes first.
class Ssh {
public:
    explicit Ssh(RemoteTools tools)
        : tools_(std::move(tools))
    {
    }
    ~Ssh();
    Ssh(const Ssh&) = delete;
    Ssh& operator=(const Ssh&) = delete;

    const RemoteTools& tools() const { return tools_; }

    // Ends the shared ssh connections and removes the control folder (blocking, bounded); calls
    // made afterwards connect on their own. Only the first call does anything. Thread-safe.
    void close_connections();

private:
    RemoteTools tools_;
    std::atomic<bool> closed_{false};
};

// The tools as found on this machine: ssh is the bare "ssh"; docker is the first executable
// regular file named "docker" in the PATH folders, then $HOME/.docker/bin and
// $HOME/.orbstack/bin, then /usr/local/bin, else the bare "docker"; wsl is the bare "wsl.exe"
// (present only inside WSL with interop). No control folder and no configuration file.
RemoteTools locate_remote_tools();

// The tools as the program runs them: `locate_remote_tools` with a control folder of their own
// made under `ssh_control_bases(kavra_home)`, so the ssh calls to one target share a connection
// (none when no folder could be made: every call then connects on its own). First it sweeps
// those bases of the folders and masters that programs no longer running left (blocking, bounded
// by the masters' exit limit).
RemoteTools program_remote_tools(const std::filesystem::path& kavra_home);

// Stores the process-wide copy. Only the first store counts; later ones are ignored and give
// false. Thread-safe.
bool store_remote_tools(RemoteTools tools);

// The process-wide copy, or null before it was stored. Thread-safe, lock-free.
const RemoteTools* stored_remote_tools();

}  // namespace kavra::workspace
