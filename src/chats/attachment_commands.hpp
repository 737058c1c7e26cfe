#pragma once

#include <functional>
#include <memory>

namespace kavra::host {
class App;
class Dispatcher;
}  // namespace kavra::host
namespace kavra::workspace {
class RemoteRunner;
}

namespace kavra::chats {

// The runner of remote project targets, as the agent runtime's services hold it.
using RemoteRunnerLookup = std::function<std::shared_ptr<workspace::RemoteRunner>(host::App& app)>;

// Registers local_attachment_save (raw body with the headers x-name and x-mime),
// local_attachment_from_path (a local path or a remote project address) and
// local_attachment_from_site (a file of the user's account, through SiteApiSource). Each
// answers the stored attachment's record or a Russian text; file and process work runs on the
// blocking pool.
void register_attachment_commands(host::Dispatcher& dispatcher, RemoteRunnerLookup remote);

}  // namespace kavra::chats
