/*
 * Applies an explicit light or dark choice to GTK's settings, or follows the desktop's scheme
 * through a watcher created on first need and then kept.
 */
#include <optional>

#include "platform/linux/color_scheme.hpp"
#include "platform/linux/gtk_shell.hpp"

namespace kavra::platform::linux_shell {

// Pages see the theme through prefers-color-scheme, which WebKit takes from GTK's dark-theme
// preference.
void GtkShell::set_theme(std::optional<bool> dark)
{
    auto apply = [](bool is_dark) {
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", is_dark ? TRUE : FALSE, nullptr);
    };
    // Tests for an absent value, not for light: false is an explicit choice and makes the
    // watcher's callback do nothing.
    follow_desktop_theme_ = !dark;
    if (dark) {
        apply(*dark);
        return;
    }
    if (!desktop_theme_) {
        desktop_theme_ = linux_shell::watch_color_scheme([this, apply](linux_shell::ColorScheme scheme) {
            if (follow_desktop_theme_)
                apply(scheme == linux_shell::ColorScheme::dark);
        });
    }
    apply(desktop_theme_->current() == linux_shell::ColorScheme::dark);
}

}  // namespace kavra::platform::linux_shell
