#include "host/desktop.hpp"

#include "host/app.hpp"
#include "host/shell_state.hpp"
#include "core/json.hpp"
#include "platform/opener.hpp"
#include "platform/window_focus.hpp"

namespace kavra::host {

bool Desktop::window_focused() const
{
    return facilities.focus && facilities.focus->any_window_focused();
}

std::shared_ptr<platform::WebWindow> find_window(App& app, std::string_view label)
{
    auto desktop = app.try_state<Desktop>();
    if (!desktop || !desktop->facilities.windows)
        return nullptr;
    return desktop->facilities.windows->find(label);
}

Opener opener_of(App& app)
{
    return [&app](const std::string& url) -> Result<void> {
        auto desktop = app.try_state<Desktop>();
        if (!desktop || !desktop->facilities.opener)
            return Error("нет программы для открытия адресов");
        return desktop->facilities.opener->open_uri(url);
    };
}

void show_main_window(App& app)
{
    auto main = find_window(app, "main");
    if (!main)
        return;
    if (auto shell = app.try_state<Shell>())
        shell->shown = true;
    // Shown on request now: a first reveal still waiting for the page has nothing left to do.
    if (auto desktop = app.try_state<Desktop>()) {
        desktop->reveal_waiting = false;
        if (desktop->fit_on_screen)
            desktop->fit_on_screen(*main);
    }
    main->unminimize();
    main->show();
    main->focus();
}

void open_in_main_window(App& app, const std::string& path)
{
    if (auto shell = app.try_state<Shell>())
        shell->set_pending_path(path);
    show_main_window(app);
    send_ui_command(app, "open", path);
}

void send_ui_command(App& app, const std::string& name, const std::optional<std::string>& path)
{
    if (!find_window(app, "main"))
        return;
    app.emit("ui:command", Json{{"name", name}, {"path", path ? Json(*path) : Json(nullptr)}});
}

}  // namespace kavra::host
