#include "app/shortcut_switch.hpp"

#include <cstdio>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "app/call.hpp"
#include "app/dispatcher.hpp"
#include "app/shell_services.hpp"
#include "app/shell_state.hpp"
#include "app/windows.hpp"
#include "core/settings.hpp"

namespace kavra::app {

namespace asio = boost::asio;

namespace {

std::function<void(platform::ShortcutState)> quick_shortcut_handler(App& app)
{
    return [&app](platform::ShortcutState state) { on_global_shortcut(app, quick_shortcut_label, state); };
}

void store_wish(App& app, bool wanted)
{
    auto& settings = app.state<Settings>();
    auto store = [&settings, wanted](ShellPrefs& prefs) {
        prefs.shortcut = wanted;
        settings.save_shell_prefs(wanted, prefs.tray_hint_shown);
    };
    if (auto shell = app.try_state<Shell>()) {
        shell->update_prefs(store);
    } else {
        ShellPrefs prefs{wanted, settings.get().tray_hint_shown};
        store(prefs);
    }
}

class DesktopShortcutSwitch final : public ShortcutSwitch {
public:
    asio::awaitable<Result<bool>> set_shortcut_enabled(App& app, bool enabled) override
    {
        // The answer comes back through the awaiting coroutine's own executor, so the main
        // thread only posts and never runs runtime code.
        co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<bool>)>(
            [&app, enabled](auto handler) {
                // The main thread's queue takes copyable work; the handler moves, so it waits
                // in a shared slot together with its executor's work guard.
                using Handler = decltype(handler);
                struct Pending {
                    Handler handler;
                    asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
                };
                auto executor = asio::get_associated_executor(handler);
                auto pending = std::make_shared<Pending>(Pending{std::move(handler), asio::make_work_guard(executor)});
                app.main_thread().post([&app, enabled, pending] {
                    auto answer = app::set_shortcut_enabled(app, enabled);
                    asio::post(pending->work.get_executor(), [pending, answer = std::move(answer)]() mutable {
                        std::move(pending->handler)(std::move(answer));
                    });
                });
            },
            asio::use_awaitable);
    }
};

}  // namespace

Result<bool> set_shortcut_enabled(App& app, bool enabled)
{
    auto desktop = app.try_state<Desktop>();
    if (!desktop || !desktop->facilities.shortcuts) {
        store_wish(app, enabled);
        return enabled;
    }
    auto& shortcuts = *desktop->facilities.shortcuts;
    Result<void> outcome;
    if (enabled && !desktop->shortcut_registered.load()) {
        auto registered = shortcuts.register_shortcut(quick_shortcut_label, quick_shortcut_handler(app));
        if (registered)
            desktop->shortcut_registered = true;
        else
            outcome = Error(std::string(quick_shortcut_label) + " занята другой программой: " +
                            registered.error().message);
    } else if (!enabled) {
        // Whatever the desktop answers, the shortcut is no longer ours to count on.
        (void)shortcuts.unregister_shortcut(quick_shortcut_label);
        desktop->shortcut_registered = false;
    }
    store_wish(app, enabled && outcome);
    sync_tray_checks(app);
    if (!outcome)
        return std::move(outcome).error();
    return enabled;
}

void on_global_shortcut(App& app, const std::string& shortcut, platform::ShortcutState state)
{
    if (state == platform::ShortcutState::pressed && shortcut == quick_shortcut_label)
        toggle_quick_window(app);
}

void register_quick_shortcut(App& app, Desktop& desktop)
{
    auto registered = desktop.facilities.shortcuts->register_shortcut(quick_shortcut_label, quick_shortcut_handler(app));
    desktop.shortcut_registered = bool(registered);
    if (!registered)
        std::fprintf(stderr, "горячая клавиша %s: %s\n", quick_shortcut_label, registered.error().message.c_str());
    sync_tray_checks(app);
}

std::shared_ptr<ShortcutSwitch> make_desktop_shortcut_switch()
{
    return std::make_shared<DesktopShortcutSwitch>();
}

void register_shortcut_command(Dispatcher& dispatcher)
{
    dispatcher.add_sync("set_shortcut", [](Call& call) { return switch_command(call, set_shortcut_enabled); });
}

}  // namespace kavra::app
