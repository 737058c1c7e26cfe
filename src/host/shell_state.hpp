#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/tray.hpp"

namespace kavra::host {

// The shell's two stored preferences.
struct ShellPrefs {
    bool shortcut = true;          // the global quick-question shortcut is wanted
    bool tray_hint_shown = false;  // the one-time notice about the tray has been shown
};

// The application shell's state: the start path waiting for the main window, the tray items
// whose marks and texts change later, the preferences, and the first-reveal flag. Each list,
// the path and the preferences sit behind a lock of their own; nothing here holds two.
class Shell {
public:
    Shell(ShellPrefs prefs, bool started_hidden, bool relaunched)
        : started_hidden(started_hidden), relaunched(relaunched), prefs_(prefs)
    {
    }

    std::optional<std::string> take_pending_path()
    {
        std::lock_guard held(path_mutex_);
        return std::exchange(pending_path_, std::nullopt);
    }
    void set_pending_path(std::string path)
    {
        std::lock_guard held(path_mutex_);
        pending_path_ = std::move(path);
    }
    std::optional<std::string> pending_path() const
    {
        std::lock_guard held(path_mutex_);
        return pending_path_;
    }

    ShellPrefs prefs() const
    {
        std::lock_guard held(prefs_mutex_);
        return prefs_;
    }
    // Changes the preferences under their lock; `change` may store them (the settings lock
    // is taken after this one).
    template<typename F>
    void update_prefs(F&& change)
    {
        std::lock_guard held(prefs_mutex_);
        change(prefs_);
    }

    using Items = std::vector<std::shared_ptr<platform::TrayItem>>;
    void add_tray_items(const platform::TrayMenu& menu)
    {
        {
            std::lock_guard held(shortcut_mutex_);
            shortcut_items_.push_back(menu.shortcut);
            if (menu.quick)
                quick_items_.push_back(menu.quick);
        }
        {
            std::lock_guard held(autostart_mutex_);
            autostart_items_.push_back(menu.autostart);
        }
        std::lock_guard held(update_mutex_);
        update_items_.push_back(menu.update);
    }
    Items shortcut_items() const
    {
        std::lock_guard held(shortcut_mutex_);
        return shortcut_items_;
    }
    // The items that open the quick window; kept under the shortcut items' lock.
    Items quick_items() const
    {
        std::lock_guard held(shortcut_mutex_);
        return quick_items_;
    }
    Items autostart_items() const
    {
        std::lock_guard held(autostart_mutex_);
        return autostart_items_;
    }
    Items update_items() const
    {
        std::lock_guard held(update_mutex_);
        return update_items_;
    }

    std::atomic<bool> shown{false};  // the main window has been revealed
    const bool started_hidden;
    const bool relaunched;

private:
    mutable std::mutex path_mutex_;
    std::optional<std::string> pending_path_;
    mutable std::mutex update_mutex_;
    Items update_items_;
    mutable std::mutex shortcut_mutex_;
    Items shortcut_items_;
    Items quick_items_;
    mutable std::mutex autostart_mutex_;
    Items autostart_items_;
    mutable std::mutex prefs_mutex_;
    ShellPrefs prefs_;
};

}  // namespace kavra::host
