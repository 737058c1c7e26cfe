#include "app/setup_hook.hpp"

#include <boost/asio/post.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "agent/agent.hpp"
#include "host/app.hpp"
#include "host/app_config.hpp"
#include "app/instance_links.hpp"
#include "app/menu.hpp"
#include "host/power.hpp"
#include "app/setup.hpp"
#include "host/shell_services.hpp"
#include "host/shell_state.hpp"
#include "app/shortcut_switch.hpp"
#include "app/startup.hpp"
#include "app/windows.hpp"
#include "chats/archive.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "platform/autostart.hpp"
#include "platform/deep_link.hpp"
#include "platform/notifier.hpp"
#include "platform/shortcut.hpp"
#include "platform/tray.hpp"
#include "site/pending.hpp"
#include "site/update/check.hpp"

namespace kavra::app {

namespace {

// The settings command's zoom reaches the main window's web view through this.
class DesktopZoom final : public host::MainWindowZoom {
public:
    explicit DesktopZoom(host::App& app) : app_(app) {}
    void apply_zoom(double zoom) override { apply_main_zoom(app_, zoom); }

private:
    host::App& app_;
};

// The chats with a live agent run, copied under the run registry's lock alone.
std::vector<std::string> live_chat_ids(host::App& app)
{
    std::vector<std::string> ids;
    if (auto agent = app.try_state<agent::Agent>()) {
        for (auto& run : agent->live_runs())
            ids.push_back(std::move(run.chat_id));
    }
    return ids;
}

}  // namespace

Result<void> setup_app(host::App& app, const StartFlags& flags, host::DesktopFacilities facilities)
{
    setup_core(app, flags, true);

    auto desktop = std::make_shared<host::Desktop>(std::move(facilities));
    desktop->fit_on_screen = fit_on_screen;
    app.manage(desktop);
    auto& services = app.state<host::ShellServices>();
    services.set_main_window_zoom(std::make_shared<DesktopZoom>(app));
    services.set_shortcut_switch(make_desktop_shortcut_switch());
    if (desktop->facilities.sleep)
        app.state<host::Power>().attach_inhibitor(desktop->facilities.sleep);
    auto& shell = app.state<host::Shell>();

    // The automations' and the Telegram bridge's listeners, once they exist, start before this.
    chats::start_auto_archive(app, chats::AutoArchiveSources{
                                       .running_chats = [&app] { return live_chat_ids(app); },
                                       .now_unix = chats::system_now_unix,
                                   });

    // Tray: its three kept items go into the shell's lists in this order.
    bool autostart_on = false;
    if (desktop->facilities.autostart)
        autostart_on = desktop->facilities.autostart->enabled().value_or(false);
    auto tray = desktop->facilities.tray->build(false, autostart_on, tray_handlers(app));
    if (!tray)
        return Error("значок в трее: " + tray.error().message);
    shell.add_tray_items(*tray);

    if (auto built = create_main_window(app, *desktop); !built)
        return Error("главное окно: " + built.error().message);
    double zoom = app.state<Settings>().get().zoom;
    if (std::fabs(zoom - 1.0) > std::numeric_limits<double>::epsilon())
        apply_main_zoom(app, zoom);

    start_reveal_fallback(app);

    start_quick_shortcut(app, *desktop);

    if (auto& links = desktop->facilities.deep_links) {
        links->subscribe([&app](const std::vector<std::string>& urls) { on_deep_link_urls(app, urls); });
        // Registering runs xdg-mime, a shell script that takes a tenth of a second on a quiet
        // machine and far longer on a busy one. Nothing at start waits for it, so it runs on
        // the blocking pool and the window loop starts without it.
        asio::post(app.runtime().blocking_executor(), [links, schemes = host::app_context().url_schemes] {
            // The first failure ends the registration; start-up never depended on it.
            for (const auto& scheme : schemes) {
                if (!links->register_scheme(scheme))
                    break;
            }
        });
        take_start_link(app);
    }

    site::update::start_periodic_update_check(app);

    if (flags.version && !flags.version->empty() && desktop->facilities.notifier) {
        platform::Toast toast{"«Кавра» обновлено до " + *flags.version,
                              std::string("Обновление поставилось само, пока приложение ничего не делало."), false};
        desktop->facilities.notifier->show(toast);
    }
    return {};
}

}  // namespace kavra::app
