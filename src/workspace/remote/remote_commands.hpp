#pragma once

#include <functional>
#include <memory>

namespace kavra::host {
class App;
class Dispatcher;
}  // namespace kavra::host

namespace kavra::workspace {

class RemoteRunner;

// The program's remote runner (the agent runtime's); null before it is there.
using RemoteRunnerLookup = std::function<std::shared_ptr<RemoteRunner>(host::App& app)>;

// Registers the remote-folder dialog's commands: ssh_hosts, docker_containers and wsl_distros
// (lists that never fail; the programs come from the `Ssh` state) and remote_check (the target
// and folder checked through `remote`, or through a runner over the `Ssh` state's tools when
// that gives none).
void register_remote_commands(host::Dispatcher& dispatcher, RemoteRunnerLookup remote);

}  // namespace kavra::workspace
