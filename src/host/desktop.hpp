#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

namespace kavra::host {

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

    // Fits a window onto its monitor before it is brought forward. The shell's window code
    // (app/) sets it with the desktop; empty, a window shows where it is. Main thread only.
    std::function<void(platform::WebWindow&)> fit_on_screen;

private:
    mutable std::mutex quick_mutex_;
    QuickShortcut quick_{"Alt+Space", {}};
};

// The window with this label, or null when it does not exist or there is no window system
// (no display). Main thread only.
std::shared_ptr<platform::WebWindow> find_window(App& app, std::string_view label);

// Hands an address to the system's default handler; the error carries the handler's text.
using Opener = std::function<Result<void>(const std::string& url)>;

// Hands `url` to the desktop's opener on the blocking pool: the opener waits for desktop
// services (up to its own desktop-call limit), which neither the window's thread nor a runtime
// worker may do. Fails with the opener's text, with "нет программы для открытия адресов"
// without an opener, and with "cancelled" when the awaiting task is cancelled before the
// opener ran. Any runtime task.
boost::asio::awaitable<Result<void>> open_address(App& app, std::string url);

// The same for a caller that cannot wait (the tray menu, a link clicked in a page, the
// window's thread in general): returns at once; when opening fails and `failed_title` is not
// empty, a notification with that title and the opener's text tells the user. Any thread.
void open_address_later(App& app, std::string url, std::string failed_title = {});

// The window operations subsystems ask of the shell: bring the main window forward, bring it
// forward at a front-end path, and hand the main window's page a command ("ui:command" with
// the name and the path or null). Main thread only; without a main window they do nothing
// (opening a path still keeps it for the page's next load).
void show_main_window(App& app);
void open_in_main_window(App& app, const std::string& path);
void send_ui_command(App& app, const std::string& name, const std::optional<std::string>& path);

}  // namespace kavra::host
