#pragma once

namespace kavra::host {
class Dispatcher;
}

namespace kavra::site {

// The service account's commands: sign-in and site requests, message event streams,
// uploads, downloads, file dialogs and the desktop helpers.
void register_site_commands(host::Dispatcher& dispatcher);

}  // namespace kavra::site
