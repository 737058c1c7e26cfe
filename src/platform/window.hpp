#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kavra::platform {

// Rectangles in the windowing system's logical pixels (physical = logical × scale).
struct Area {
    int x = 0, y = 0, width = 0, height = 0;
};

// A monitor: its whole area, its work area (without panels) and its integer scale factor.
struct MonitorArea {
    Area geometry;
    Area workarea;
    int scale = 1;
};

// A window's frame, logical pixels.
struct WindowFrame {
    int x = 0, y = 0;  // outer position
    int outer_width = 0, outer_height = 0;
    int inner_width = 0, inner_height = 0;
    bool maximized = false;
    bool fullscreen = false;
};

// How a web view window is built.
struct WindowSpec {
    std::string label;   // "main" or "quick"
    std::string page;    // page of the embedded front end: "index.html", "quick.html"
    std::string title;
    int width = 800, height = 600;           // inner size, logical pixels
    int min_width = 0, min_height = 0;       // 0: no minimum
    bool resizable = true;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool all_workspaces = false;
    bool remember_state = false;  // size and position kept across runs
};

// One web view window. Every call runs on the main thread; window operations never report
// failures (the windowing system may refuse silently).
class WebWindow {
public:
    virtual ~WebWindow() = default;

    virtual const std::string& label() const = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void focus() = 0;
    virtual void unminimize() = 0;
    virtual bool visible() const = 0;
    virtual bool focused() const = 0;

    virtual std::optional<WindowFrame> frame() const = 0;
    // The monitor the window is on, else the primary one.
    virtual std::optional<MonitorArea> monitor() const = 0;
    // Sizes and positions in logical pixels.
    virtual void set_min_inner_size(int width, int height) = 0;
    virtual void set_inner_size(int width, int height) = 0;
    virtual void move(int x, int y) = 0;
    virtual void set_zoom(double zoom) = 0;
    // Runs a script in the page the view shows, whatever page that is; no result.
    virtual void run_script(std::string_view script) = 0;
    // Destroys the window; it can no longer be found.
    virtual void destroy() = 0;
};

// Window-level events, delivered on the main thread.
struct WindowEvents {
    // A close request; return true to let the window be destroyed, false to keep it.
    std::function<bool(WebWindow&)> close_requested;
    std::function<void(WebWindow&, bool focused)> focus_changed;
    // The view's page finished loading (its load event has fired).
    std::function<void(WebWindow&)> page_loaded;
};

// Builds and finds the program's windows. Main thread only.
class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    virtual Result<std::shared_ptr<WebWindow>> create(const WindowSpec& spec, WindowEvents events) = 0;
    virtual std::shared_ptr<WebWindow> find(std::string_view label) const = 0;
    // The monitor under the mouse cursor, else the primary one.
    virtual std::optional<MonitorArea> monitor_at_cursor() const = 0;
};

}  // namespace kavra::platform
