/*
 * Reaches windows and the address opener through the Desktop state, which may be absent, so
 * lookups check for it first. Finding a window by label is the base for bringing the main window
 * forward and for emitting commands to its page. Addresses are opened through the blocking pool,
 * either awaited by the caller or run as a detached task that reports a failure by notification.
 */
#include "host/desktop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <functional>
#include <memory>

#include "host/app.hpp"
#include "host/shell_state.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "host/notify.hpp"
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

asio::awaitable<Result<void>> open_address(App& app, std::string url)
{
    auto desktop = app.try_state<Desktop>();
    if (!desktop || !desktop->facilities.opener)
        co_return Error("нет программы для открытия адресов");
    std::shared_ptr<platform::Opener> opener = desktop->facilities.opener;
    // The closure holds its own reference to the opener and its own address text, so it needs
    // nothing from this coroutine's frame.
    std::function<Result<void>()> opening = [opener, url = std::move(url)] { return opener->open_uri(url); };
    auto running = run_blocking_result(app.runtime(), opening);
    auto opened = co_await std::move(running);
    // The code must stay `cancelled`: open_address_later tests it to keep quiet about a cancelled
    // opening.
    if (!opened && opened.error().code == ErrorCode::cancelled)
        co_return Error(ErrorCode::cancelled, "cancelled");
    co_return opened;
}

void open_address_later(App& app, std::string url, std::string failed_title)
{
    // The spawned task keeps the lambda and its strings alive until it ends, but `app` is only a
    // reference and must outlive it.
    asio::co_spawn(
        app.runtime().executor(),
        [&app, url = std::move(url), failed_title = std::move(failed_title)]() -> asio::awaitable<void> {
            auto opening = open_address(app, url);
            auto opened = co_await std::move(opening);
            if (!opened && !failed_title.empty() && opened.error().code != ErrorCode::cancelled)
                (void)notify(app, failed_title, std::string_view(opened.error().message));
        },
        asio::detached);
}

void show_main_window(App& app)
{
    // Without a main window this returns before `shown` or `reveal_waiting` change.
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
    // Stored before the window check in the calls below, so the path survives when the command is
    // dropped.
    if (auto shell = app.try_state<Shell>())
        shell->set_pending_path(path);
    show_main_window(app);
    send_ui_command(app, "open", path);
}

void send_ui_command(App& app, const std::string& name, const std::optional<std::string>& path)
{
    if (!find_window(app, "main"))
        return;
    // The "path" key is present even without a path, as null.
    app.emit("ui:command", Json{{"name", name}, {"path", path ? Json(*path) : Json(nullptr)}});
}

}  // namespace kavra::host
