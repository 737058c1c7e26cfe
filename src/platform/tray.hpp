#pragma once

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
};

// Builds the tray icon with its menu. Main thread only.
class TrayBuilder {
public:
    virtual ~TrayBuilder() = default;
    // `shortcut_checked`, `autostart_checked`: the initial check marks.
    virtual Result<TrayMenu> build(bool shortcut_checked, bool autostart_checked) = 0;
};

std::unique_ptr<TrayBuilder> make_tray_builder();  // linux/placeholders.cpp

}  // namespace kavra::platform
