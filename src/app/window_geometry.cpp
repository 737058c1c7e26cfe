#include "app/window_geometry.hpp"

#include <algorithm>
#include <cmath>

namespace kavra::app {

ScreenFit ensure_on_screen(const WindowBox& window, const MonitorInfo& monitor)
{
    ScreenFit fit;
    if (window.maximized || window.fullscreen)
        return fit;
    // The rules are stated in physical pixels: the 320 × 240 floors are physical, so at a scale
    // of 2 the room can drop to 160 × 120 of GDK's pixels. Results go back to GDK's pixels.
    const long s = std::max(monitor.scale, 1);
    const long W = window.outer.width * s;
    const long H = window.outer.height * s;
    const long w = window.inner.width * s;
    const long h = window.inner.height * s;
    const long x = window.position.x * s;
    const long y = window.position.y * s;
    const long wx = monitor.workarea.x * s;
    const long wy = monitor.workarea.y * s;
    const long ww = monitor.workarea.width * s;
    const long wh = monitor.workarea.height * s;

    const long m = 16 * s;
    const long aw = std::max(ww - m, 320L);
    const long ah = std::max(wh - m, 240L);
    const long fw = W - w;
    const long fh = H - h;

    const long mw = main_window_minimum.width * s;
    const long mh = main_window_minimum.height * s;
    if (mw + fw > aw || mh + fh > ah)
        fit.min_inner = Size{static_cast<int>(std::max(std::min(aw - fw, mw) / s, 320L)),
                             static_cast<int>(std::max(std::min(ah - fh, mh) / s, 240L))};

    long W2 = W;
    long H2 = H;
    bool resized = false;
    if (W > aw || H > ah) {
        W2 = std::min(W, aw);
        H2 = std::min(H, ah);
        fit.inner = Size{static_cast<int>(std::max(W2 - fw, 1L) / s), static_cast<int>(std::max(H2 - fh, 1L) / s)};
        resized = true;
    }

    if (resized || x < wx - m || y < wy - m || x + W2 > wx + ww + m || y + H2 > wy + wh + m)
        fit.position = Point{static_cast<int>((wx + std::max(ww - W2, 0L) / 2) / s),
                             static_cast<int>((wy + std::max(wh - H2, 0L) / 2) / s)};
    return fit;
}

int quick_window_height(double requested)
{
    if (!std::isfinite(requested))
        return quick_window_min_height;
    double clamped = std::clamp(requested, double(quick_window_min_height), double(quick_window_max_height));
    return static_cast<int>(std::lround(clamped));
}

Point quick_window_position(const MonitorInfo& monitor)
{
    // GDK's monitor geometry is already in logical pixels, so the position needs no division
    // by the scale: the same logical monitor gives the same place at any scale.
    const Rect& g = monitor.geometry;
    return Point{g.x + (g.width - quick_window_width) / 2, g.y + g.height * 22 / 100};
}

}  // namespace kavra::app
