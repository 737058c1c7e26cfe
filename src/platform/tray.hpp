#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"

namespace kavra::platform {

// An item of the tray menu whose check mark or text the program changes later.
class TrayItem {
public:
    virtual ~TrayItem() = default;
    virtual void set_checked(bool checked) = 0;
    virtual void set_text(const std::string& text) = 0;
};

// The items of the built tray menu that the shell keeps.
struct TrayMenu {
    std::shared_ptr<TrayItem> shortcut;
    std::shared_ptr<TrayItem> autostart;
    std::shared_ptr<TrayItem> update;
    std::shared_ptr<TrayItem> quick;  // "Быстрый вопрос", whose text names the shortcut's keys
};

// What happened at the tray icon itself (not in its menu).
enum class TrayButton { left, right, middle };
enum class TrayIconAction { press, release, double_click, enter, move, leave };
struct TrayIconEvent {
    TrayIconAction action = TrayIconAction::release;
    TrayButton button = TrayButton::left;
};

// Where the tray sends its clicks, on the main thread: `menu` gets the clicked item's id
// ("show", "quick", "new-chat", "shortcut", "autostart", "update", "quit"), `icon` the
// icon's own events. A check item's mark has already flipped when `menu` runs.
struct TrayHandlers {
    std::function<void(const std::string& id)> menu;
    std::function<void(const TrayIconEvent& event)> icon;
};

// Builds the tray icon with its menu. Main thread only.
class TrayBuilder {
public:
    virtual ~TrayBuilder() = default;
    // `shortcut_checked`, `autostart_checked`: the initial check marks. The icon lives until
    // the process ends.
    virtual Result<TrayMenu> build(bool shortcut_checked, bool autostart_checked, TrayHandlers handlers) = 0;
};

std::unique_ptr<TrayBuilder> make_tray_builder();  // linux/appindicator_tray.cpp

}  // namespace kavra::platform
