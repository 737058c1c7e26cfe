#pragma once

namespace kavra::app {
class Dispatcher;
}

namespace kavra::site {

// The service account's commands: sign-in and site requests, message event streams,
// uploads, downloads, file dialogs and the desktop helpers.
void register_site_commands(app::Dispatcher& dispatcher);

}  // namespace kavra::site
