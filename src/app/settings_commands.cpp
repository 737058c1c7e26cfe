#include <memory>
#include <optional>
#include <utility>

#include "host/app.hpp"
#include "app/commands.hpp"
#include "host/dispatcher.hpp"
#include "host/shell_services.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"

namespace kavra::app {

namespace {

asio::awaitable<Result<Json>> settings_get(host::Call& call)
{
    host::App& app = call.app();
    auto& settings = app.state<Settings>();
    AppSettings record = co_await run_blocking(app.runtime(), [&settings] { return settings.get(); });
    co_return Settings::to_json(record);
}

// Keep-awake follows the setting only while runs are in progress. The power lock comes
// first; the settings are read under it, so a run starting meanwhile cannot be missed.
void refresh_keep_awake(host::KeepAwake& power, Settings& settings)
{
    auto held = power.lock();
    bool awake = power.active_runs(held) > 0 && settings.get().keep_awake;
    power.set_awake(awake, held);
}

asio::awaitable<Result<Json>> settings_set(host::Call& call)
{
    host::App& app = call.app();
    auto found = call.args().find("patch");
    if (found == call.args().end())
        co_return call.missing("patch");
    Json patch = *found;
    if (!patch.is_object())
        co_return Error("ожидался объект настроек");

    // The shortcut goes through its switch, which registers it before storing the flag.
    std::optional<bool> requested_shortcut;
    if (auto shortcut = patch.find("shortcut"); shortcut != patch.end()) {
        if (shortcut->is_boolean())
            requested_shortcut = shortcut->get<bool>();
        else if (!shortcut->is_null())
            co_return Error("настройка «shortcut»: ожидалось true или false");
        patch.erase(shortcut);
    }
    bool names_zoom = patch.contains("zoom");
    bool names_keep_awake = patch.contains("keepAwake");

    auto& settings = app.state<Settings>();
    auto& services = app.state<host::ShellServices>();
    // Result has no empty state, so the pool hands back an optional around it.
    auto updated = co_await run_blocking(app.runtime(), [&settings, &patch] {
        return std::optional<Result<AppSettings>>(settings.update(patch));
    });
    if (!*updated)
        co_return std::move(*updated).error();
    AppSettings record = std::move(**updated);

    if (names_zoom) {
        app.main_thread().post(
            [zoom = services.main_window_zoom(), value = record.zoom] { zoom->apply_zoom(value); });
    }
    // Objects that own something are named locals here, never temporaries inside a co_await
    // expression: g++ 12 can destroy such temporaries twice.
    if (names_keep_awake) {
        std::shared_ptr<host::KeepAwake> power = services.keep_awake();
        co_await run_blocking(app.runtime(), [&power, &settings] { refresh_keep_awake(*power, settings); });
    }
    if (requested_shortcut && *requested_shortcut != record.shortcut) {
        std::shared_ptr<host::ShortcutSwitch> shortcut = services.shortcut_switch();
        auto switched = co_await shortcut->set_shortcut_enabled(app, *requested_shortcut);
        if (!switched)
            co_return std::move(switched).error();
        record = co_await run_blocking(app.runtime(), [&settings] { return settings.get(); });
    }
    co_return Settings::to_json(record);
}

}  // namespace

void register_settings_commands(host::Dispatcher& dispatcher)
{
    dispatcher.add_async("settings_get", settings_get);
    dispatcher.add_async("settings_set", settings_set);
}

}  // namespace kavra::app
