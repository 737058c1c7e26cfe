// Kept out of the unity batches (see CMakeLists.txt): gdkx.h brings Xlib's macros.

#include <gdk/gdkx.h>

#include "platform/linux/gtk_web_window.hpp"

namespace kavra::platform::linux_shell {

std::uint32_t activation_time(GtkWidget* window)
{
    GdkWindow* surface = gtk_widget_get_window(window);
    if (!surface || !GDK_IS_X11_WINDOW(surface))
        return GDK_CURRENT_TIME;
    return gdk_x11_get_server_time(surface);
}

}  // namespace kavra::platform::linux_shell
