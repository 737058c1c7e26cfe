/*
 * Maps menu ids and tray clicks to actions on the windows, the page and the desktop facilities. An
 * id runs through one chain of comparisons, and the first match decides whether the window is
 * shown, a command is sent to the page, or a setting is flipped. State the chain needs is fetched
 * with try_state at the moment of use, so an item whose facility is absent falls back or does
 * nothing.
 */
#include "app/menu.hpp"

#include <array>
#include <algorithm>
#include <optional>
#include <string>

#include "host/app.hpp"
#include "host/desktop.hpp"
#include "app/autostart_switch.hpp"
#include "app/navigation.hpp"
#include "host/shell_state.hpp"
#include "app/shortcut_switch.hpp"
#include "app/windows.hpp"
#include "platform/autostart.hpp"
#include "site/api.hpp"
#include "site/updates.hpp"

namespace kavra::app {

namespace {

// Commands the main window's page acts on once it is in front.
constexpr std::array<std::string_view, 5> showing_commands = {"new-chat", "search", "attach", "settings",
                                                              "screenshot"};
// Commands that act on the page as it is, shown or hidden.
constexpr std::array<std::string_view, 3> in_place_commands = {"back", "find", "forward"};
// These ids are sent with a prefix: "sidebar" reaches the page as "toggle-sidebar".
constexpr std::array<std::string_view, 3> toggled_panes = {"sidebar", "terminal", "changes"};

constexpr double zoom_step = 0.1;

bool one_of(std::string_view id, const auto& ids)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void toggle_autostart(host::App& app)
{
    // The switch is read fresh each time. With no desktop state, no autostart facility or a failed
    // reading it counts as off, so the request is then to turn it on.
    bool on = false;
    if (auto desktop = app.try_state<host::Desktop>(); desktop && desktop->facilities.autostart)
        on = desktop->facilities.autostart->enabled().value_or(false);
    (void)set_autostart_enabled(app, !on);
}

// Handed to the opener off the window's thread; a failure shows as a notification, the menu
// having nowhere else to say it.
void open_site_page(host::App& app, std::string_view path)
{
    // Only the address is worked out here; when the site address does not parse, the item ends
    // without a notification.
    auto target = open_site_target(app.state<site::Api>().site(), path);
    if (!target)
        return;
    host::open_address_later(app, std::move(*target), "Не удалось открыть сайт");
}

}  // namespace

void on_menu_event(host::App& app, std::string_view id)
{
    std::string name(id);
    if (id == "show") {
        host::show_main_window(app);
    } else if (id == "quick") {
        toggle_quick_window(app);
    } else if (one_of(id, showing_commands)) {
        host::show_main_window(app);
        host::send_ui_command(app, name, std::nullopt);
    } else if (one_of(id, in_place_commands)) {
        host::send_ui_command(app, name, std::nullopt);
    } else if (one_of(id, toggled_panes)) {
        host::send_ui_command(app, "toggle-" + name, std::nullopt);
    } else if (id == "reload") {
        if (auto window = focused_window(app))
            window->run_script("location.reload()");
    } else if (id == "zoom-in") {
        change_zoom(app, zoom_step);
    } else if (id == "zoom-out") {
        change_zoom(app, -zoom_step);
    } else if (id == "zoom-reset") {
        // No step at all, rather than a step of zero, asks for the reset.
        change_zoom(app, std::nullopt);
    } else if (id == "shortcut") {
        // Without the Shell state there is no preference to invert, and the request stays "off".
        bool wanted = false;
        if (auto shell = app.try_state<host::Shell>())
            wanted = !shell->prefs().shortcut;
        (void)set_shortcut_enabled(app, wanted);
    } else if (id == "autostart") {
        toggle_autostart(app);
    } else if (id == "update") {
        site::check_updates_from_menu(app);
    } else if (id == "site") {
        open_site_page(app, "/");
    } else if (id == "support") {
        open_site_page(app, "/support");
    } else if (id == "quit") {
        // `quit` is a callable that may be unset, so it is tested along with the desktop state.
        if (auto desktop = app.try_state<host::Desktop>(); desktop && desktop->facilities.quit)
            desktop->facilities.quit();
    }
}

void on_tray_icon_event(host::App& app, const platform::TrayIconEvent& event)
{
    if (event.action == platform::TrayIconAction::release && event.button == platform::TrayButton::left)
        host::show_main_window(app);
}

platform::TrayHandlers tray_handlers(host::App& app)
{
    // The handlers keep a reference to `app`, which must therefore outlive the tray that holds
    // them.
    return platform::TrayHandlers{
        [&app](const std::string& id) { on_menu_event(app, id); },
        [&app](const platform::TrayIconEvent& event) { on_tray_icon_event(app, event); },
    };
}

}  // namespace kavra::app
