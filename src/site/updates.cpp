#include "site/updates.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdio>

#include "app/app.hpp"
#include "core/runtime.hpp"
#include "site/pending.hpp"
#include "site/update/check.hpp"

namespace kavra::site {

void check_updates_from_menu(app::App& app)
{
    auto pending = app.try_state<Pending>();
    if (pending && pending->available()) {
        // FIXME: the installer is not built yet; until then the item says so on standard error
        // rather than pretending to install.
        std::fprintf(stderr, "установка обновлений пока недоступна\n");
        return;
    }
    boost::asio::co_spawn(app.runtime().executor(), update::check_and_notify(app, true), boost::asio::detached);
}

}  // namespace kavra::site
