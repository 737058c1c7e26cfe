#include "app/setup.hpp"

#include <cstdio>
#include <memory>

#include "app/app.hpp"
#include "app/migrate.hpp"
#include "app/shell_services.hpp"
#include "app/startup.hpp"
#include "chats/chat_store.hpp"
#include "chats/running_message.hpp"
#include "core/credentials.hpp"
#include "core/home.hpp"
#include "core/settings.hpp"
#include "llm/providers.hpp"
#include "site/session.hpp"

namespace kavra::app {

KavraHome resolve_home()
{
    KavraHome home;
    auto env = kavra_home_env();
    home.from_env = env && !env->empty();
    home.profile = user_profile_dir();
    if (auto dir = resolve_home_dir(env, home.profile)) {
        home.dir = *dir;
        return home;
    }
    // The last resort; a temporary folder that someone else controls is never used.
    auto fallback = fallback_home_dir();
    if (!fallback)
        fatal(fallback.error().message);
    home.dir = *fallback;
    return home;
}

void setup_core(App& app, const StartFlags&)
{
    KavraHome home = resolve_home();
    if (auto created = create_home_dir(home.dir); !created)
        std::fprintf(stderr, "папка данных %s: %s\n", home.dir.c_str(), created.error().message.c_str());
    auto credentials = std::make_shared<Credentials>(home.dir / ".credentials.json");
    // Old data lands before any other store opens its file.
    migrate_old_data(home, app, *credentials);
    app.manage(std::make_shared<Settings>(home.dir / "settings.json"));
    app.manage(site::Session::restore(credentials));
    app.manage(credentials);
    app.manage(std::make_shared<llm::Providers>(home.dir / "providers.json", credentials));
    app.manage(std::make_shared<KavraHome>(home));
    app.manage(chats::LocalChats::open(home.dir));
    app.manage(std::make_shared<chats::RunningMessageSource>());
    app.manage(std::make_shared<ShellServices>());
}

}  // namespace kavra::app
