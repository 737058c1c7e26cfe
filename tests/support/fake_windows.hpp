/*
 * Plays the window system for tests and draws nothing. Creating a window stores a fake under its
 * label; the code under test drives it through the platform interface, while the test reads its
 * public fields and plays the outside events. Setters called by the code change fields without
 * firing callbacks, so the callbacks are reached only through those played events, one of which is
 * the page load at creation.
 */
#pragma once

// A window system without a display: windows are records of what was asked of them.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/window.hpp"

namespace kavra::test {

class FakeWindow final : public platform::WebWindow {
public:
    FakeWindow(platform::WindowSpec spec, platform::WindowEvents events, platform::MonitorArea monitor)
        : spec(std::move(spec)), events(std::move(events)), screen(monitor)
    {
        // The parameter `spec` has been moved from by now, so the sizes must come from the member.
        // An inner size of 800 by 600 gives an outer size of 820 by 630.
        frame_.inner_width = this->spec.width;
        frame_.inner_height = this->spec.height;
        frame_.outer_width = this->spec.width + frame_width;
        frame_.outer_height = this->spec.height + frame_height;
        min_width = this->spec.min_width;
        min_height = this->spec.min_height;
    }

    const std::string& label() const override { return spec.label; }
    void show() override
    {
        shown = true;
        ++show_count;
    }
    void hide() override
    {
        shown = false;
        // A hidden window gives up its focus, but focus_changed is not called for it.
        has_focus = false;
    }
    void focus() override
    {
        has_focus = true;
        ++focus_count;
    }
    void unminimize() override {}
    bool visible() const override { return shown; }
    bool focused() const override { return has_focus; }
    std::optional<platform::WindowFrame> frame() const override { return frame_; }
    std::optional<platform::MonitorArea> monitor() const override { return screen; }
    void set_min_inner_size(int width, int height) override
    {
        // Only recorded: a frame already smaller than the new minimum is not grown.
        min_width = width;
        min_height = height;
    }
    void set_inner_size(int width, int height) override
    {
        frame_.inner_width = width;
        frame_.inner_height = height;
        // The outer size must follow the inner one by the same fixed border as in the constructor.
        frame_.outer_width = width + frame_width;
        frame_.outer_height = height + frame_height;
    }
    void move(int x, int y) override
    {
        frame_.x = x;
        frame_.y = y;
    }
    void set_zoom(double value) override { zoom = value; }
    void run_script(std::string_view script) override { scripts.emplace_back(script); }
    void destroy() override { destroyed = true; }

    // Plays a close request as the window system would.
    bool request_close() { return !events.close_requested || events.close_requested(*this); }
    // Plays the end of the page's load.
    void finish_load()
    {
        if (events.page_loaded)
            events.page_loaded(*this);
    }
    void change_focus(bool value)
    {
        // Set before the callback, so that a handler asking focused() sees the new state.
        has_focus = value;
        if (events.focus_changed)
            events.focus_changed(*this, value);
    }

    static constexpr int frame_width = 20;
    static constexpr int frame_height = 30;

    platform::WindowSpec spec;
    platform::WindowEvents events;
    platform::MonitorArea screen;
    platform::WindowFrame frame_;
    bool shown = false;
    bool has_focus = false;
    bool destroyed = false;
    int show_count = 0;
    int focus_count = 0;
    int min_width = 0;
    int min_height = 0;
    std::optional<double> zoom;
    std::vector<std::string> scripts;
};

class FakeWindowSystem final : public platform::WindowSystem {
public:
    FakeWindowSystem()
    {
        screen.geometry = {0, 0, 1600, 1000};
        screen.workarea = {0, 0, 1600, 1000};
        screen.scale = 1;
    }

    Result<std::shared_ptr<platform::WebWindow>> create(const platform::WindowSpec& spec,
                                                        platform::WindowEvents events) override
    {
        // Recorded before the refusal check, so `created` also lists the attempts that failed.
        created.push_back(spec.label);
        if (refuse)
            return Error(*refuse);
        auto window = std::make_shared<FakeWindow>(spec, std::move(events), screen);
        // Stored before the page load is played, so a page_loaded handler can already find the
        // window by its label. A second window with the same label replaces the first one here.
        windows[spec.label] = window;
        if (pages_load)
            window->finish_load();
        return std::shared_ptr<platform::WebWindow>(window);
    }
    std::shared_ptr<platform::WebWindow> find(std::string_view label) const override { return fake(label); }
    std::optional<platform::MonitorArea> monitor_at_cursor() const override { return screen; }

    std::shared_ptr<FakeWindow> fake(std::string_view label) const
    {
        // A destroyed window is treated as missing, yet its record stays in `windows` for a test
        // to inspect.
        auto found = windows.find(std::string(label));
        if (found == windows.end() || found->second->destroyed)
            return nullptr;
        return found->second;
    }

    // While this is set, create fails with its text and builds no window.
    std::optional<std::string> refuse;
    // Pages load as their windows are built; off, a test ends their loads itself.
    bool pages_load = true;
    // Copied into each window at creation: a later change reaches new windows and
    // monitor_at_cursor, not the windows already built.
    platform::MonitorArea screen;
    std::map<std::string, std::shared_ptr<FakeWindow>> windows;
    std::vector<std::string> created;
};

}  // namespace kavra::test
