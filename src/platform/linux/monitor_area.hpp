#pragma once

// The monitors GDK knows, as the platform's monitor areas. Private to the desktop layer; main
// thread only.

#include <gtk/gtk.h>

#include "platform/window.hpp"

namespace kavra::platform::linux_shell {

MonitorArea monitor_area(GdkMonitor* monitor);
// The primary monitor, or the first one when none is marked primary; null without monitors.
GdkMonitor* primary_monitor(GdkDisplay* display);

}  // namespace kavra::platform::linux_shell
