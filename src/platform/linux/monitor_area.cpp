/*
 * Copies a GDK monitor's rectangles and scale into plain values that stay usable after the monitor
 * goes, and picks a display's main monitor.
 */
#include "platform/linux/monitor_area.hpp"

#include <algorithm>

namespace kavra::platform::linux_shell {

MonitorArea monitor_area(GdkMonitor* monitor)
{
    MonitorArea area;
    GdkRectangle rect;
    gdk_monitor_get_geometry(monitor, &rect);
    area.geometry = Area{rect.x, rect.y, rect.width, rect.height};
    gdk_monitor_get_workarea(monitor, &rect);
    area.workarea = Area{rect.x, rect.y, rect.width, rect.height};
    // Keeps the scale at 1 or more: a reported 0 becomes 1, 2 stays 2.
    area.scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    return area;
}

GdkMonitor* primary_monitor(GdkDisplay* display)
{
    if (GdkMonitor* primary = gdk_display_get_primary_monitor(display))
        return primary;
    // GDK owns either result, so the caller must not unref it.
    return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

}  // namespace kavra::platform::linux_shell
