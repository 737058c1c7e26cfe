/*
 * Checks the pure arithmetic that places windows: fitting the main window into a monitor's work
 * area, and choosing the quick window's position and height. Boxes and monitors are built from
 * plain numbers, so no desktop is needed. ensure_on_screen returns a value just for what has to
 * change; an empty optional means leave it as it is.
 */
#include "app/window_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kavra::app {
namespace {

// A window with a 20 × 30 frame around its content.
WindowBox window_at(int x, int y, int outer_w, int outer_h)
{
    WindowBox box;
    box.position = {x, y};
    box.outer = {outer_w, outer_h};
    // Content is the outer size less the frame: an 800 × 600 window has 780 × 570 inside.
    box.inner = {outer_w - 20, outer_h - 30};
    return box;
}

MonitorInfo monitor_with_workarea(Rect workarea, int scale = 1)
{
    MonitorInfo monitor;
    // The monitor is 40 taller than its work area, as with a panel at the bottom, so using the
    // wrong rectangle would change the results.
    monitor.geometry = {workarea.x, workarea.y, workarea.width, workarea.height + 40};
    monitor.workarea = workarea;
    monitor.scale = scale;
    return monitor;
}

TEST(WindowGeometry, EnsureOnScreenShrinksMovesAndLowersTheMinimum)
{
    struct Row {
        const char* name;
        WindowBox window;
        MonitorInfo monitor;
        std::optional<Size> min_inner;
        // Shrinking leaves 8 on each side and takes off the frame: 1024 - 16 - 20 = 988 and 600 -
        // 16 - 30 = 554. On 300 × 200 the outer size stops at 320 × 240, which leaves 300 × 210
        // inside.
        std::optional<Size> inner;
        // Up to 16 past an edge is tolerated; from 17 on the window is centred in the work area:
        // (1600 - 800) / 2 = 400. On the offset monitor that is 1600 + (1280 - 800) / 2 = 1840.
        std::optional<Point> position;
    } rows[] = {
        {"too big for 1024×600", window_at(0, 0, 1300, 870), monitor_with_workarea({0, 0, 1024, 600}), std::nullopt,
         Size{988, 554}, Point{8, 8}},
        {"640×480 lowers the minimum", window_at(0, 0, 1300, 870), monitor_with_workarea({0, 0, 640, 480}),
         Size{604, 434}, Size{604, 434}, Point{8, 8}},
        {"300×200 keeps the 320×240 floor", window_at(0, 0, 1300, 870), monitor_with_workarea({0, 0, 300, 200}),
         Size{320, 240}, Size{300, 210}, Point{0, 0}},
        {"fits, 16 past the left edge: stays", window_at(-16, 100, 800, 600), monitor_with_workarea({0, 0, 1600, 1000}),
         std::nullopt, std::nullopt, std::nullopt},
        {"fits, 17 past the left edge: centred", window_at(-17, 100, 800, 600),
         monitor_with_workarea({0, 0, 1600, 1000}), std::nullopt, std::nullopt, Point{400, 200}},
        {"16 past the bottom edge: stays", window_at(100, 416, 800, 600), monitor_with_workarea({0, 0, 1600, 1000}),
         std::nullopt, std::nullopt, std::nullopt},
        {"17 past the right edge: centred", window_at(817, 100, 800, 600), monitor_with_workarea({0, 0, 1600, 1000}),
         std::nullopt, std::nullopt, Point{400, 200}},
        {"left on an unplugged monitor: centred on this one", window_at(3000, 50, 800, 600),
         monitor_with_workarea({1600, 40, 1280, 984}), std::nullopt, std::nullopt, Point{1840, 232}},
        {"scale 2: margins and minimum scale too", window_at(0, 0, 1300, 870), monitor_with_workarea({0, 0, 1024, 600}, 2),
         std::nullopt, Size{988, 554}, Point{8, 8}},
        {"scale 2: physical floor of 320×240", window_at(0, 0, 1300, 870), monitor_with_workarea({0, 0, 150, 100}, 2),
         Size{320, 240}, Size{140, 90}, Point{0, 0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScreenFit fit = ensure_on_screen(row.window, row.monitor);
        EXPECT_EQ(fit.min_inner, row.min_inner);
        EXPECT_EQ(fit.inner, row.inner);
        EXPECT_EQ(fit.position, row.position);
    }
}

TEST(WindowGeometry, MaximisedAndFullScreenWindowsAreLeftAlone)
{
    for (int which = 0; which < 2; ++which) {
        // Too big and far off the screen, so without its state flag this box would be both shrunk
        // and moved.
        WindowBox box = window_at(-500, -500, 3000, 2000);
        (which == 0 ? box.maximized : box.fullscreen) = true;
        ScreenFit fit = ensure_on_screen(box, monitor_with_workarea({0, 0, 640, 480}));
        EXPECT_FALSE(fit.min_inner || fit.inner || fit.position);
    }
}

TEST(WindowGeometry, QuickWindowSitsCentredAtTwentyTwoPercent)
{
    struct Row {
        const char* name;
        Rect geometry;
        int scale;
        Point expected;
    } rows[] = {
        {"1600×1000 at scale 1", {0, 0, 1600, 1000}, 1, {440, 220}},
        {"1600×1000 at scale 2", {0, 0, 1600, 1000}, 2, {440, 220}},
        {"second monitor to the right", {1600, 0, 1920, 1080}, 1, {1600 + 600, 237}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MonitorInfo monitor;
        monitor.geometry = row.geometry;
        // Starts 30 lower than the monitor to show that the full geometry counts: 22 % of 1000 is
        // 220, while this area would give about 243. Fractions are dropped, so 22 % of 1080,
        // 237.6, becomes 237.
        monitor.workarea = {row.geometry.x, row.geometry.y + 30, row.geometry.width, row.geometry.height - 30};
        monitor.scale = row.scale;
        EXPECT_EQ(quick_window_position(monitor), row.expected);
    }
}

TEST(WindowGeometry, QuickHeightStaysBetweenLimits)
{
    struct Row {
        double requested;
        int height;
    } rows[] = {
        {20, 76},
        {1000, 560},
        {76, 76},
        {300.4, 300},
        {560, 560},
        {-5, 76},
        {std::numeric_limits<double>::infinity(), 76},
        {std::nan(""), 76},
    };
    // Both limits are included and 300.4 becomes 300. Infinity and NaN fall back to the minimum of
    // 76, so infinity does not end up at 560.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.requested);
        EXPECT_EQ(quick_window_height(row.requested), row.height);
    }
}

}  // namespace
}  // namespace kavra::app
