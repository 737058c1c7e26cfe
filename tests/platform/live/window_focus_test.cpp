// The window-focus query of the real shell: focus moved onto a window of the program and away
// from it with xdotool flips what any thread reads. Needs a display (run under xvfb-run);
// skipped without one.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/desktop_shell.hpp"
#include "platform/live/live_support.hpp"
#include "support/temp_dir.hpp"

namespace kavra::test {
namespace {

std::string first_line(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

// The root window's id, from xwininfo's "Window id: 0x…" line.
std::string root_window_id()
{
    std::istringstream lines(command_output("xwininfo -root 2>/dev/null"));
    for (std::string line; std::getline(lines, line);) {
        auto at = line.find("Window id: ");
        if (at != std::string::npos) {
            std::istringstream id(line.substr(at + 11));
            std::string hex;
            id >> hex;
            return hex;
        }
    }
    return {};
}

TEST(WindowFocusTest, FocusInAndOutFlipTheQuery)
{
    if (!has_display())
        GTEST_SKIP() << "no display: run under xvfb-run";
    ASSERT_TRUE(platform::init_display());
    TempDir data;
    auto made = platform::make_desktop_shell(std::make_shared<OnePageHost>("<!doctype html><html><body>focus</body></html>"), live_shell_settings(data.path()));
    ASSERT_TRUE(made);
    auto shell = *made;
    std::shared_ptr<platform::WindowFocus> focus = shell->window_focus();
    ASSERT_TRUE(focus);
    EXPECT_FALSE(focus->any_window_focused()) << "no window yet";

    platform::WindowSpec spec;
    spec.label = "main";
    spec.page = "focus.html";
    spec.title = "focus-probe-window";
    auto window = shell->create(spec, {});
    ASSERT_TRUE(window);
    (*window)->show();

    // Driven from a thread of its own while the window loop runs: the query is read off the
    // main thread, as the agent reads it.
    std::atomic<bool> mapped{false}, focused_in{false}, focused_out{false};
    std::thread driver([&] {
        std::string id;
        mapped = eventually([&] {
            id = first_line(command_output("xdotool search --onlyvisible --name '^focus-probe-window$' 2>/dev/null"));
            return !id.empty();
        });
        if (mapped) {
            (void)std::system(("timeout 20 xdotool windowfocus --sync " + id + " >/dev/null 2>&1").c_str());
            focused_in = eventually([&] { return focus->any_window_focused(); });
            // Keys typed while the root window has focus go to the window under the pointer,
            // which GTK rightly counts as focused; the pointer is moved off the window first.
            (void)std::system("xdotool mousemove 1590 990 >/dev/null 2>&1");
            std::string root = root_window_id();
            (void)std::system(("timeout 20 xdotool windowfocus --sync " + root + " >/dev/null 2>&1").c_str());
            focused_out = eventually([&] { return !focus->any_window_focused(); });
        }
        shell->post([&] { shell->quit(); });
    });
    run_bounded(*shell);
    driver.join();

    ASSERT_TRUE(mapped) << "the window was never mapped";
    EXPECT_TRUE(focused_in) << "focus on the window did not reach the query";
    EXPECT_TRUE(focused_out) << "focus leaving the window did not reach the query";
}

}  // namespace
}  // namespace kavra::test
