/*
 * Fills three slots (zoom, keep-awake, shortcut switch) with defaults that can be used at once,
 * and lets each be swapped later. Getters copy a shared pointer and setters replace it, all under
 * one mutex. That mutex covers just the pointers: calls on a fetched object run outside it, and
 * the caller's copy keeps the object alive after its slot is given to another.
 */
#include "host/shell_services.hpp"

#include <utility>

#include "host/app.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"

namespace kavra::host {

namespace {

// No window exists yet to zoom.
class NoWindowZoom final : public host::MainWindowZoom {
public:
    void apply_zoom(double) override {}
};

// No holder keeps the computer awake yet, and no run is ever counted.
class NoKeepAwake final : public host::KeepAwake {
public:
    // The lock refers to this object's own mutex, so a caller must hold its shared pointer for
    // longer than the lock.
    std::unique_lock<std::mutex> lock() override { return std::unique_lock(mutex_); }
    unsigned active_runs(const std::unique_lock<std::mutex>&) const override { return 0; }
    void set_awake(bool, const std::unique_lock<std::mutex>&) override {}

private:
    std::mutex mutex_;
};

// Without a global-shortcut facility the switch can only remember the wish, so the setting
// still follows the user's choice.
class StoredShortcutSwitch final : public host::ShortcutSwitch {
public:
    asio::awaitable<Result<bool>> set_shortcut_enabled(host::App& app, bool enabled) override
    {
        auto& settings = app.state<Settings>();
        co_await run_blocking(app.runtime(), [&settings, enabled] {
            // Both shell flags are saved in one call, so the current tray hint flag is read back
            // and passed on unchanged.
            settings.save_shell_prefs(enabled, settings.get().tray_hint_shown);
        });
        co_return enabled;
    }
};

}  // namespace

host::ShellServices::ShellServices()
    : zoom_(std::make_shared<NoWindowZoom>())
    , keep_awake_(std::make_shared<NoKeepAwake>())
    , shortcut_(std::make_shared<StoredShortcutSwitch>())
{
}

std::shared_ptr<host::MainWindowZoom> host::ShellServices::main_window_zoom() const
{
    std::lock_guard held(mutex_);
    return zoom_;
}

std::shared_ptr<host::KeepAwake> host::ShellServices::keep_awake() const
{
    std::lock_guard held(mutex_);
    return keep_awake_;
}

std::shared_ptr<host::ShortcutSwitch> host::ShellServices::shortcut_switch() const
{
    std::lock_guard held(mutex_);
    return shortcut_;
}

void host::ShellServices::set_main_window_zoom(std::shared_ptr<host::MainWindowZoom> zoom)
{
    std::lock_guard held(mutex_);
    // An object that loses its last reference here is destroyed while the mutex is held.
    zoom_ = std::move(zoom);
}

void host::ShellServices::set_keep_awake(std::shared_ptr<host::KeepAwake> keep_awake)
{
    std::lock_guard held(mutex_);
    keep_awake_ = std::move(keep_awake);
}

void host::ShellServices::set_shortcut_switch(std::shared_ptr<host::ShortcutSwitch> shortcut_switch)
{
    std::lock_guard held(mutex_);
    shortcut_ = std::move(shortcut_switch);
}

}  // namespace kavra::host
