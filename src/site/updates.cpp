/*
 * Turns the tray's update command into one of two actions: starting the install when Pending
 * reports an available update, or spawning a detached check on the runtime's executor.
 */
#include "site/updates.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "host/app.hpp"
#include "core/runtime.hpp"
#include "site/pending.hpp"
#include "site/update/check.hpp"
#include "site/update/install.hpp"

namespace kavra::site {

void check_updates_from_menu(host::App& app)
{
    auto pending = app.try_state<Pending>();
    if (pending && pending->available()) {
        update::start_install_now(app);
        return;
    }
    boost::asio::co_spawn(app.runtime().executor(), update::check_and_notify(app, true), boost::asio::detached);
}

}  // namespace kavra::site
