#pragma once

#include <optional>

// Where the program's windows go on a monitor. Pure arithmetic over records the caller fills
// from GDK; every size and position here is in GDK's logical (application) pixels, and
// `scale` is the monitor's integer scale factor.
namespace kavra::app {

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct MonitorInfo {
    Rect geometry;  // gdk_monitor_get_geometry
    Rect workarea;  // gdk_monitor_get_workarea: the monitor without panels
    int scale = 1;  // gdk_monitor_get_scale_factor; below 1 counts as 1
};

struct WindowBox {
    Point position;  // of the outer frame
    Size outer;      // with the frame
    Size inner;      // the content
    bool maximized = false;
    bool fullscreen = false;
};

// The main window's content size when built, and its own minimum.
inline constexpr Size main_window_inner{1280, 840};
inline constexpr Size main_window_minimum{760, 520};

// What to change so a window fits its monitor; each member is set only when it must change.
struct ScreenFit {
    std::optional<Size> min_inner;  // a lower minimum content size
    std::optional<Size> inner;      // a smaller content size
    std::optional<Point> position;  // the frame's new position (centred on the work area)
};

// Fits a window (the main window) onto `monitor`: the work area less a 16-pixel margin is the
// room, never taken below 320 × 240 physical pixels; the minimum size drops when the window's
// minimum plus its frame does not fit; a window larger than the room shrinks; a shrunk window,
// or one that sticks out of the work area by more than the margin, is centred on the work
// area. Maximised and full-screen windows are left alone. Computed in physical pixels.
ScreenFit ensure_on_screen(const WindowBox& window, const MonitorInfo& monitor);

// The quick window: 720 wide, its height kept between 76 and 560.
inline constexpr int quick_window_width = 720;
inline constexpr int quick_window_min_height = 76;
inline constexpr int quick_window_max_height = 560;

// The height `quick_resize` gives for a requested one: clamped to 76…560, rounded to whole
// pixels; a value that is not a finite number gives 76.
int quick_window_height(double requested);

// The quick window's position on `monitor`: centred across the whole monitor (not its work
// area), its top at 22 % of the monitor's height.
Point quick_window_position(const MonitorInfo& monitor);

}  // namespace kavra::app
