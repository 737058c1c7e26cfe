#include "app/shortcut_switch.hpp"

#include <cstdio>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/app.hpp"
#include "host/call.hpp"
#include "host/dispatcher.hpp"
#include "host/shell_services.hpp"
#include "host/shell_state.hpp"
#include "app/windows.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace kavra::app {

namespace asio = boost::asio;

namespace {

// The settings file's member with the keys the user chose; absent while they are the default.
constexpr const char* keys_setting = "shortcutKeys";
constexpr std::size_t max_keys_chars = 40;

std::function<void(platform::ShortcutState)> quick_shortcut_handler(host::App& app, const std::string& keys)
{
    return [&app, keys](platform::ShortcutState state) { on_global_shortcut(app, keys, state); };
}

void store_wish(host::App& app, bool wanted)
{
    auto& settings = app.state<Settings>();
    auto store = [&settings, wanted](host::ShellPrefs& prefs) {
        prefs.shortcut = wanted;
        settings.save_shell_prefs(wanted, prefs.tray_hint_shown);
    };
    if (auto shell = app.try_state<host::Shell>()) {
        shell->update_prefs(store);
    } else {
        host::ShellPrefs prefs{wanted, settings.get().tray_hint_shown};
        store(prefs);
    }
}

// The keys stored in the settings file; the default when none are, or they are unusable.
std::string stored_keys(Settings& settings)
{
    auto held = settings.lock();
    auto stored = settings.load_map(held);
    if (!stored || !stored->is_object())
        return quick_shortcut_label;
    auto keys = stored->find(keys_setting);
    if (keys == stored->end() || !keys->is_string())
        return quick_shortcut_label;
    const auto& text = keys->get_ref<const std::string&>();
    if (text.empty() || text::char_count(text) > max_keys_chars)
        return quick_shortcut_label;
    return text;
}

// Keeps the chosen keys beside the settings record; the record itself is written unchanged.
void store_keys(Settings& settings, const std::string& keys)
{
    auto held = settings.lock();
    auto stored = settings.load_map(held);
    if (!stored) {
        std::fprintf(stderr, "настройки: %s\n", stored.error().message.c_str());
        return;
    }
    Json object = stored->is_object() ? std::move(*stored) : Json::object();
    object[keys_setting] = keys;
    AppSettings record = Settings::from_map(object);
    if (auto saved = settings.save(std::move(object), record, held); !saved)
        std::fprintf(stderr, "настройки: %s\n", saved.error().message.c_str());
}

// The answer to a refused registration, in the user's words.
Error refusal(const std::string& keys, const Error& facility)
{
    // Keys the facility cannot read are no one else's fault.
    if (facility.code == ErrorCode::invalid_argument)
        return Error(facility.message);
    return Error(keys + " занята другой программой: " + facility.message);
}

// Takes `keys` in place of the keys held now. On success the old keys are released, the new
// ones stored and the wish set; on failure everything stays as it was.
Result<void> take_other_keys(host::App& app, host::Desktop& desktop, const std::string& keys)
{
    auto& shortcuts = *desktop.facilities.shortcuts;
    auto current = desktop.quick_shortcut();
    if (auto registered = shortcuts.register_shortcut(keys, quick_shortcut_handler(app, keys)); !registered)
        return refusal(keys, registered.error());
    if (desktop.shortcut_registered.load())
        (void)shortcuts.unregister_shortcut(current.keys);
    desktop.shortcut_registered = true;
    desktop.set_quick_shortcut({keys, {}});
    store_keys(app.state<Settings>(), keys);
    store_wish(app, true);
    sync_tray_checks(app);
    return {};
}

class DesktopShortcutSwitch final : public host::ShortcutSwitch {
public:
    asio::awaitable<Result<bool>> set_shortcut_enabled(host::App& app, bool enabled) override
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

Result<bool> set_shortcut_enabled(host::App& app, bool enabled)
{
    auto desktop = app.try_state<host::Desktop>();
    if (!desktop || !desktop->facilities.shortcuts) {
        store_wish(app, enabled);
        return enabled;
    }
    auto& shortcuts = *desktop->facilities.shortcuts;
    std::string keys = desktop->quick_shortcut().keys;
    Result<void> outcome;
    if (enabled && !desktop->shortcut_registered.load()) {
        auto registered = shortcuts.register_shortcut(keys, quick_shortcut_handler(app, keys));
        if (registered)
            desktop->shortcut_registered = true;
        else
            outcome = refusal(keys, registered.error());
    } else if (!enabled) {
        // Whatever the desktop answers, the shortcut is no longer ours to count on.
        (void)shortcuts.unregister_shortcut(keys);
        desktop->shortcut_registered = false;
    }
    desktop->set_quick_shortcut({keys, outcome ? std::string() : outcome.error().message});
    store_wish(app, enabled && outcome);
    sync_tray_checks(app);
    if (!outcome)
        return std::move(outcome).error();
    return enabled;
}

Result<bool> set_quick_shortcut_keys(host::App& app, const std::string& keys)
{
    if (text::trim(keys).empty() || text::char_count(keys) > max_keys_chars)
        return Error("Сочетание клавиш не подходит: " + keys);
    auto desktop = app.try_state<host::Desktop>();
    if (!desktop || !desktop->facilities.shortcuts) {
        store_keys(app.state<Settings>(), keys);
        store_wish(app, true);
        return true;
    }
    if (keys == desktop->quick_shortcut().keys)
        return set_shortcut_enabled(app, true);
    if (auto taken = take_other_keys(app, *desktop, keys); !taken)
        return std::move(taken).error();
    return true;
}

void on_global_shortcut(host::App& app, const std::string& shortcut, platform::ShortcutState state)
{
    if (state == platform::ShortcutState::pressed && shortcut == quick_shortcut_keys(app))
        toggle_quick_window(app);
}

void start_quick_shortcut(host::App& app, host::Desktop& desktop)
{
    std::string keys = stored_keys(app.state<Settings>());
    desktop.set_quick_shortcut({keys, {}});
    auto shell = app.try_state<host::Shell>();
    if (!shell || !shell->prefs().shortcut || !desktop.facilities.shortcuts) {
        sync_tray_checks(app);
        return;
    }
    auto registered = desktop.facilities.shortcuts->register_shortcut(keys, quick_shortcut_handler(app, keys));
    desktop.shortcut_registered = bool(registered);
    if (!registered) {
        std::fprintf(stderr, "горячая клавиша %s: %s\n", keys.c_str(), registered.error().message.c_str());
        // The switch goes off with the reason, which the settings show and the main window's
        // page reports once it starts; the user picks other keys or frees these.
        desktop.set_quick_shortcut({keys, refusal(keys, registered.error()).message});
        store_wish(app, false);
    }
    sync_tray_checks(app);
}

std::shared_ptr<host::ShortcutSwitch> make_desktop_shortcut_switch()
{
    return std::make_shared<DesktopShortcutSwitch>();
}

void register_shortcut_command(host::Dispatcher& dispatcher)
{
    dispatcher.add_sync("set_shortcut", [](host::Call& call) -> Result<Json> {
        auto keys = call.optional_arg<std::string>("keys");
        if (!keys)
            return std::move(keys).error();
        if (!*keys)
            return host::switch_command(call, set_shortcut_enabled);
        auto enabled = call.arg<bool>("enabled");
        if (!enabled)
            return std::move(enabled).error();
        // Keys come with a switch-on; switching off keeps the keys that were there.
        if (!*enabled)
            return host::switch_command(call, set_shortcut_enabled);
        auto switched = set_quick_shortcut_keys(call.app(), **keys);
        if (!switched)
            return std::move(switched).error();
        return Json(*switched);
    });
}

}  // namespace kavra::app
