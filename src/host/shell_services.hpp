#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <string_view>

#include "core/result.hpp"

namespace kavra::host {

class App;

// The application identifier: it names the desktop shell's per-application folders (the
// window state, the old data layout).
inline constexpr std::string_view app_identifier = "app.kavra.desktop";

// The main window's web-view zoom. Called on the main thread only; a failure is ignored.
class MainWindowZoom {
public:
    virtual ~MainWindowZoom() = default;
    virtual void apply_zoom(double zoom) = 0;
};

// The keep-awake state as the settings command drives it. `lock()` guards the run count and
// the holder together; the settings lock may be taken while it is held, never the reverse.
class KeepAwake {
public:
    virtual ~KeepAwake() = default;
    virtual std::unique_lock<std::mutex> lock() = 0;
    // Agent runs in progress.
    virtual unsigned active_runs(const std::unique_lock<std::mutex>& held) const = 0;
    // Starts or stops keeping the computer awake.
    virtual void set_awake(bool awake, const std::unique_lock<std::mutex>& held) = 0;
};

// The global quick-question shortcut switch. Registers or releases the shortcut, records the
// wish and stores both shell flags; answers `enabled`, or the Russian reason it failed.
// Called from runtime tasks; it never blocks the calling thread while the main thread works.
class ShortcutSwitch {
public:
    virtual ~ShortcutSwitch() = default;
    virtual boost::asio::awaitable<Result<bool>> set_shortcut_enabled(App& app, bool enabled) = 0;
};

// The window, power and shortcut facilities that commands reach through the application
// handle. Until the windows and the keep-awake holder exist, the zoom and keep-awake are
// no-ops and the shortcut switch only stores the flag in the settings. The owners of those
// facilities (and tests, with fakes) replace them. Thread-safe.
class ShellServices {
public:
    ShellServices();

    std::shared_ptr<MainWindowZoom> main_window_zoom() const;
    std::shared_ptr<KeepAwake> keep_awake() const;
    std::shared_ptr<ShortcutSwitch> shortcut_switch() const;

    void set_main_window_zoom(std::shared_ptr<MainWindowZoom> zoom);
    void set_keep_awake(std::shared_ptr<KeepAwake> keep_awake);
    void set_shortcut_switch(std::shared_ptr<ShortcutSwitch> shortcut_switch);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<MainWindowZoom> zoom_;
    std::shared_ptr<KeepAwake> keep_awake_;
    std::shared_ptr<ShortcutSwitch> shortcut_;
};

}  // namespace kavra::host
