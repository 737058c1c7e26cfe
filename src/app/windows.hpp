#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/navigation.hpp"
#include "core/result.hpp"
#include "platform/window.hpp"

namespace kavra::platform {
class Autostart;
class DeepLinks;
class DownloadHandler;
class FileDialogs;
class Notifier;
class Opener;
class ShortcutRegistrar;
class SleepInhibitor;
class TrayBuilder;
class WindowFocus;
}  // namespace kavra::platform

namespace kavra::app {

class App;

// The desktop facilities the shell works with, injected at start (the Linux ones, or fakes
// in tests). `deep_links` may be null: the program then has no deep-link support; `focus`
// may be null: no window then counts as focused. `quit` ends the event loop, after which the
// exit clean-up runs; empty, quitting does nothing.
struct DesktopFacilities {
    std::shared_ptr<platform::WindowSystem> windows;
    std::shared_ptr<platform::TrayBuilder> tray;
    std::shared_ptr<platform::ShortcutRegistrar> shortcuts;
    std::shared_ptr<platform::DeepLinks> deep_links;
    std::shared_ptr<platform::Notifier> notifier;
    std::shared_ptr<platform::Autostart> autostart;
    std::shared_ptr<platform::Opener> opener;
    std::shared_ptr<platform::SleepInhibitor> sleep;
    std::shared_ptr<platform::DownloadHandler> downloads;
    std::shared_ptr<platform::WindowFocus> focus;
    std::function<void()> quit;
    // The native file dialogs; null: every dialog counts as cancelled and no start folder is
    // known.
    std::shared_ptr<platform::FileDialogs> dialogs;
};

// The state object holding the facilities, registered by the setup hook. Window commands
// find the windows through it; without it (no display) they do nothing.
class Desktop {
public:
    explicit Desktop(DesktopFacilities facilities) : facilities(std::move(facilities)) {}
    const DesktopFacilities facilities;
    // The quick-question shortcut is registered with the system right now.
    std::atomic<bool> shortcut_registered{false};
    // The quick-question shortcut's keys in label form ("Alt+Space" unless the user chose
    // others) and, when the last attempt to take them failed, the reason in the user's words;
    // empty once the keys are taken or the user switched the shortcut off. Any thread.
    struct QuickShortcut {
        std::string keys;
        std::string problem;
    };
    QuickShortcut quick_shortcut() const
    {
        std::lock_guard held(quick_mutex_);
        return quick_;
    }
    void set_quick_shortcut(QuickShortcut quick)
    {
        std::lock_guard held(quick_mutex_);
        quick_ = std::move(quick);
    }
    // Whether a window of the program has focus. Any thread.
    bool window_focused() const;

    // The first reveal of the main window waits for its page to have loaded once, so the
    // window never maps over a view that has drawn nothing yet. Main thread only.
    bool main_page_loaded = false;
    bool reveal_waiting = false;

private:
    mutable std::mutex quick_mutex_;
    QuickShortcut quick_{"Alt+Space", {}};
};

// How long the first reveal of the main window waits for its page to load before it shows the
// window anyway (a page that never finishes loading must not keep the program invisible).
inline constexpr std::chrono::milliseconds reveal_paint_bound{1500};

// The quick-question shortcut's default keys, as their label.
inline constexpr const char* quick_shortcut_label = "Alt+Space";

// The quick-question shortcut's keys: the desktop's, else "Alt+Space".
std::string quick_shortcut_keys(App& app);

platform::WindowSpec main_window_spec();
platform::WindowSpec quick_window_spec();

// The window with this label, or null when it does not exist or there is no window system
// (no display). Main thread only.
std::shared_ptr<platform::WebWindow> find_window(App& app, std::string_view label);

// The window operations of the shell. Main thread only, except where said; each finds its
// window by label and does nothing when it does not exist.
void fit_on_screen(platform::WebWindow& window);
void show_main_window(App& app);
// The main window's first reveal (never on a hidden start). Unless `at_once`, it waits for the
// main page's first load, at most `reveal_paint_bound`.
void show_main_window_once(App& app, bool at_once = false);
void hide_quick_window(App& app);
void toggle_quick_window(App& app);
void open_in_main_window(App& app, const std::string& path);
void send_ui_command(App& app, const std::string& name, const std::optional<std::string>& path);
void apply_main_zoom(App& app, double zoom);
// Steps the main window's zoom by `delta` within 0.7 to 1.6, or resets it to 1.0 without one:
// stores it, applies it and tells the main window's page ("settings:changed"). A failed store
// changes nothing.
void change_zoom(App& app, std::optional<double> delta);
// The program's window that has the keyboard focus, else "main", else null.
std::shared_ptr<platform::WebWindow> focused_window(App& app);

// Builds the hidden main window with its event handlers (close hides it, focus changes go to
// the update rule) and fits it on screen. Fails when the window cannot be built.
Result<void> create_main_window(App& app, Desktop& desktop);

// Opens addresses through the desktop's opener; fails without one.
Opener opener_of(App& app);

// Shows the tray's check marks as the shortcut and start-at-login really are.
void sync_tray_checks(App& app);

// Starts the reveal fall-back on the runtime: after the reveal delay, the first reveal of the
// main window, posted to the main thread. Any thread.
void start_reveal_fallback(App& app);

}  // namespace kavra::app
