#pragma once

namespace kavra::app {
class Dispatcher;
}

namespace kavra::site {

// auth_status, auth_logout, api, auth_login and auth_cancel.
void register_site_commands(app::Dispatcher& dispatcher);

}  // namespace kavra::site
