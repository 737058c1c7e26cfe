/*
 * Builds the main and quick windows, decides when each is first shown, and keeps zoom and the tray
 * items in step with stored state. The parts share no globals: they find Desktop, Shell, Settings
 * and QuickReveal through the app and usually do nothing when one is absent. Each window's first
 * reveal has two triggers, its page's load and a timer, and a waiting flag lets only the earlier
 * one act. Timers run on the runtime's executor but post their work to the main thread, where
 * these flags are read and written. The main window must be created before its first reveal is
 * requested.
 */
#include "app/windows.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/app.hpp"
#include "host/shell_state.hpp"
#include "app/window_geometry.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/test_switches.hpp"
#include "platform/autostart.hpp"
#include "platform/notifier.hpp"
#include "platform/opener.hpp"
#include "platform/tray.hpp"
#include "platform/window_focus.hpp"
#include "site/pending.hpp"

namespace kavra::app {

std::string quick_shortcut_keys(host::App& app)
{
    if (auto desktop = app.try_state<host::Desktop>())
        return desktop->quick_shortcut().keys;
    return quick_shortcut_label;
}

namespace {

// These bounds apply to the steps made in change_zoom; apply_main_zoom passes its value on
// unclamped.
constexpr double min_zoom = 0.7;
constexpr double max_zoom = 1.6;

// Copies the platform's record field by field without converting units, so the scale has to travel
// with the rectangles for the geometry functions to use.
MonitorInfo monitor_info(const platform::MonitorArea& area)
{
    return MonitorInfo{Rect{area.geometry.x, area.geometry.y, area.geometry.width, area.geometry.height},
                       Rect{area.workarea.x, area.workarea.y, area.workarea.width, area.workarea.height},
                       area.scale};
}

// Closing the main window keeps the program running in the tray; the first time, a notice
// says where it went.
bool main_window_close_requested(host::App& app, platform::WebWindow& window)
{
    // Hiding comes first so that the early return below still leaves the window hidden. Both
    // returns give false, because the window is hidden here instead of being closed.
    window.hide();
    // Reports the lost focus directly, so Pending does not depend on a focus event following the
    // hide.
    if (auto pending = app.try_state<site::Pending>())
        pending->note_focus(false);
    auto shell = app.try_state<host::Shell>();
    if (!shell || shell->prefs().tray_hint_shown)
        return false;
    // The save runs inside the update, so the shortcut written beside the flag comes from the same
    // prefs record. The flag is set before the notifier is looked up, so a desktop without one
    // uses up the single notice too.
    shell->update_prefs([&app](host::ShellPrefs& prefs) {
        prefs.tray_hint_shown = true;
        if (auto settings = app.try_state<Settings>())
            settings->save_shell_prefs(prefs.shortcut, true);
    });
    if (auto desktop = app.try_state<host::Desktop>(); desktop && desktop->facilities.notifier) {
        // Keys the program does not hold would open nothing, so the notice names them only
        // while they are registered.
        std::string body = desktop->shortcut_registered.load()
                               ? "Значок — в трее у часов, быстрый вопрос — " + desktop->quick_shortcut().keys +
                                     ". Выйти — через меню значка."
                               : std::string("Значок — в трее у часов. Выйти — через меню значка.");
        platform::Toast toast{"«Кавра» продолжает работать", std::move(body), false};
        desktop->facilities.notifier->show(toast);
    }
    return false;
}

}  // namespace

// These sizes take no account of the monitor. fit_on_screen reduces them once the window exists
// and its frame can be measured.
platform::WindowSpec main_window_spec()
{
    platform::WindowSpec spec;
    spec.label = "main";
    spec.page = "index.html";
    spec.title = "Кавра";
    spec.width = main_window_inner.width;
    spec.height = main_window_inner.height;
    spec.min_width = main_window_minimum.width;
    spec.min_height = main_window_minimum.height;
    spec.remember_state = true;
    return spec;
}

// The label "quick" is the key by which the toggle, hide and focus functions find this window, so
// it must change in all of them together. The window starts at its minimum height of 76.
platform::WindowSpec quick_window_spec()
{
    platform::WindowSpec spec;
    spec.label = "quick";
    spec.page = "quick.html";
    spec.title = "Быстрый вопрос — Кавра";
    spec.width = quick_window_width;
    spec.height = quick_window_min_height;
    spec.resizable = false;
    spec.decorations = false;
    spec.transparent = true;
    spec.always_on_top = true;
    spec.skip_taskbar = true;
    spec.all_workspaces = true;
    return spec;
}

void fit_on_screen(platform::WebWindow& window)
{
    // Without a known frame or monitor there is nothing to compute from, so the window keeps its
    // size and place.
    auto frame = window.frame();
    auto monitor = window.monitor();
    if (!frame || !monitor)
        return;
    WindowBox box{Point{frame->x, frame->y}, Size{frame->outer_width, frame->outer_height},
                  Size{frame->inner_width, frame->inner_height}, frame->maximized, frame->fullscreen};
    ScreenFit fit = ensure_on_screen(box, monitor_info(*monitor));
    // The minimum is lowered before the size, so that the old minimum cannot hold the smaller size
    // back. On a work area 700 wide, for example, the 760 minimum does not fit and both must come
    // down. The move comes last because the position is meant for the window after shrinking.
    if (fit.min_inner)
        window.set_min_inner_size(fit.min_inner->width, fit.min_inner->height);
    if (fit.inner)
        window.set_inner_size(fit.inner->width, fit.inner->height);
    if (fit.position)
        window.move(fit.position->x, fit.position->y);
}

namespace {

// Runs `reveal` on the window thread once `reveal_paint_bound` has passed: the bound after which
// a window is shown even though its page has not said it is drawn.
void after_paint_bound(host::App& app, void (*reveal)(host::App&))
{
    // co_spawn keeps the lambda for as long as the coroutine runs, so its captures survive the
    // wait; `app` is held by reference and must outlive the timer. Nothing cancels the timer when
    // the page loads first, so `reveal` has to check for itself whether a reveal is still due.
    asio::co_spawn(
        app.runtime().executor(),
        [&app, reveal]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, reveal_paint_bound);
            boost::system::error_code ec;
            // redirect_error puts a failed wait into `ec` instead of throwing. The code is not
            // examined, so the reveal is posted either way.
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            app.main_thread().post([&app, reveal] { reveal(app); });
        },
        asio::detached);
}

void reveal_main_window(host::App& app)
{
    auto desktop = app.try_state<host::Desktop>();
    if (!desktop || !desktop->reveal_waiting)
        return;
    // Cleared before showing: the page load and the timer both end here, and the later one finds
    // nothing waiting.
    desktop->reveal_waiting = false;
    auto main = host::find_window(app, "main");
    auto shell = app.try_state<host::Shell>();
    if (!main || !shell)
        return;
    // Fitted again just before showing, since the monitor or frame may have changed, or become
    // known, after the window was built.
    fit_on_screen(*main);
    main->show();
    // After a relaunch the window appears without asking for the keyboard focus.
    if (!shell->relaunched)
        main->focus();
}

void main_page_loaded(host::App& app)
{
    auto desktop = app.try_state<host::Desktop>();
    if (!desktop || desktop->main_page_loaded)
        return;
    // Recorded even when no reveal is waiting yet. If the page loads before show_main_window_once
    // is called, the call below does nothing and the later request sees this flag and shows the
    // window at once.
    desktop->main_page_loaded = true;
    reveal_main_window(app);
}

}  // namespace

void show_main_window_once(host::App& app, bool at_once)
{
    auto shell = app.try_state<host::Shell>();
    auto desktop = app.try_state<host::Desktop>();
    if (!shell || !desktop || shell->started_hidden)
        return;
    // Only the first caller gets past this. The flag is taken before the window is looked up, so
    // the window must already exist by then. A hidden start returns earlier and leaves the flag
    // untouched.
    if (shell->shown.exchange(true))
        return;
    if (!host::find_window(app, "main"))
        return;
    // Needed even for an immediate reveal, because reveal_main_window returns unless this is set.
    desktop->reveal_waiting = true;
    if (at_once || desktop->main_page_loaded) {
        reveal_main_window(app);
        return;
    }
    after_paint_bound(app, reveal_main_window);
}

void hide_quick_window(host::App& app)
{
    if (auto quick = host::find_window(app, "quick"))
        quick->hide();
}

namespace {

// The quick window's first reveal waits for its page: a window mapped over a page that has not
// loaded yet takes the keys typed into it and hands them to no question line. Main thread only.
struct QuickReveal {
    // Set by the page's load event and reset when the window is built anew.
    bool page_loaded = false;
    // A press has asked for the window while its page was loading. The load, the timer or a second
    // press clears it.
    bool waiting = false;
};

// Creates the record on first use and keeps it in the app, so the toggle, the load handler and the
// timer all see the same one.
std::shared_ptr<QuickReveal> quick_reveal(host::App& app)
{
    auto reveal = app.try_state<QuickReveal>();
    if (!reveal) {
        reveal = std::make_shared<QuickReveal>();
        app.manage<QuickReveal>(reveal);
    }
    return reveal;
}

void bring_quick_forward(host::App& app, platform::WebWindow& quick)
{
    auto desktop = app.try_state<host::Desktop>();
    if (!desktop || !desktop->facilities.windows)
        return;
    // The place is worked out at each showing, from the monitor under the pointer. On a 1920 ×
    // 1000 monitor at the origin that is x = (1920 - 720) / 2 = 600 and y = 220. With no such
    // monitor the window stays where it was.
    if (auto monitor = desktop->facilities.windows->monitor_at_cursor()) {
        Point at = quick_window_position(monitor_info(*monitor));
        quick.move(at.x, at.y);
    }
    quick.show();
    quick.focus();
    app.emit("quick:shown", Json(nullptr));
}

// Shows the quick window when its first reveal is still waiting.
void reveal_waiting_quick(host::App& app)
{
    auto reveal = quick_reveal(app);
    // Takes the request and clears it in one step, so a timer that fires after the load, or after
    // a second press took the request back, does nothing.
    if (!std::exchange(reveal->waiting, false))
        return;
    if (auto quick = host::find_window(app, "quick"))
        bring_quick_forward(app, *quick);
}

}  // namespace

void toggle_quick_window(host::App& app)
{
    auto desktop = app.try_state<host::Desktop>();
    if (!desktop || !desktop->facilities.windows)
        return;
    auto& windows = *desktop->facilities.windows;
    auto reveal = quick_reveal(app);
    auto quick = windows.find("quick");
    if (!quick) {
        platform::WindowEvents events;
        events.close_requested = [](platform::WebWindow&) { return true; };
        // Losing the focus hides the window, so a click elsewhere dismisses it without another
        // press.
        events.focus_changed = [](platform::WebWindow& window, bool focused) {
            if (!focused)
                window.hide();
        };
        events.page_loaded = [&app](platform::WebWindow&) {
            quick_reveal(app)->page_loaded = true;
            reveal_waiting_quick(app);
        };
        // Reset before create, so a load reported while the window is being built is not
        // overwritten, and a rebuilt window waits for its own page.
        reveal->page_loaded = false;
        auto built = windows.create(quick_window_spec(), std::move(events));
        if (!built) {
            std::fprintf(stderr, "мини-окно: %s\n", built.error().message.c_str());
            return;
        }
        quick = *built;
    }
    if (reveal->waiting) {
        // A second press before the page has loaded takes the first one back.
        reveal->waiting = false;
        return;
    }
    // A window that is visible but lacks the focus is not hidden; it goes on to be brought
    // forward.
    if (quick->visible() && quick->focused()) {
        quick->hide();
        return;
    }
    if (!reveal->page_loaded) {
        reveal->waiting = true;
        // A page that never finishes loading must not keep the window from showing.
        after_paint_bound(app, reveal_waiting_quick);
        return;
    }
    bring_quick_forward(app, *quick);
}

void apply_main_zoom(host::App& app, double zoom)
{
    if (auto main = host::find_window(app, "main"))
        main->set_zoom(zoom);
}

void change_zoom(host::App& app, std::optional<double> delta)
{
    auto settings = app.try_state<Settings>();
    if (!settings)
        return;
    // With 1.5 stored, a step of 0.2 gives 1.7 and is held at 1.6. The reset to 1.0 does not
    // depend on the stored value.
    double zoom = delta ? std::clamp(settings->get().zoom + *delta, min_zoom, max_zoom) : 1.0;
    // JSON has no number for NaN, so null goes to the store instead. An infinite step has already
    // been clamped to a bound.
    auto updated = settings->update(Json{{"zoom", std::isfinite(zoom) ? Json(zoom) : Json(nullptr)}});
    if (!updated)
        return;
    // Uses the zoom the store returned, not the local one, so the window and its page follow what
    // was stored.
    apply_main_zoom(app, updated->zoom);
    if (host::find_window(app, "main"))
        app.emit("settings:changed", Json{{"zoom", updated->zoom}});
}

std::shared_ptr<platform::WebWindow> focused_window(host::App& app)
{
    for (std::string_view label : {"main", "quick"}) {
        if (auto window = host::find_window(app, label); window && window->focused())
            return window;
    }
    return host::find_window(app, "main");
}

// `desktop.facilities.windows` must be set by the caller, as it is used here without a test.
Result<void> create_main_window(host::App& app, host::Desktop& desktop)
{
    platform::WindowEvents events;
    events.close_requested = [&app](platform::WebWindow& window) { return main_window_close_requested(app, window); };
    events.focus_changed = [&app](platform::WebWindow&, bool focused) {
        if (auto pending = app.try_state<site::Pending>())
            pending->note_focus(focused);
    };
    // The handler finds Desktop through the app, so that state must be registered before the page
    // loads or the load goes unrecorded.
    events.page_loaded = [&app](platform::WebWindow&) { main_page_loaded(app); };
    auto built = desktop.facilities.windows->create(main_window_spec(), std::move(events));
    if (!built)
        return std::move(built).error();
    fit_on_screen(**built);
    return {};
}

void sync_tray_checks(host::App& app)
{
    auto desktop = app.try_state<host::Desktop>();
    auto shell = app.try_state<host::Shell>();
    if (!desktop || !shell)
        return;
    // Read once, so the check marks and both kinds of label agree even if the registration changes
    // meanwhile.
    bool shortcut_on = desktop->shortcut_registered.load();
    std::string keys = desktop->quick_shortcut().keys;
    for (const auto& item : shell->shortcut_items()) {
        item->set_checked(shortcut_on);
        item->set_text("Быстрый вопрос по " + keys);
    }
    // The item that opens the quick window shows its keys only while pressing them works.
    for (const auto& item : shell->quick_items())
        item->set_text(shortcut_on ? "Быстрый вопрос\t" + keys : std::string("Быстрый вопрос"));
    // No autostart facility, or a failed query, shows as unchecked.
    bool autostart_on = false;
    if (desktop->facilities.autostart)
        autostart_on = desktop->facilities.autostart->enabled().value_or(false);
    for (const auto& item : shell->autostart_items())
        item->set_checked(autostart_on);
}

// Covers a start in which nothing has asked for the main window by the end of the delay. If a
// request came earlier, show_main_window_once stops at its `shown` flag, and that request's own
// page load or 1500 ms bound does the reveal.
void start_reveal_fallback(host::App& app)
{
    auto delay = app.timing().main_window_show_delay;
    asio::co_spawn(
        app.runtime().executor(),
        [&app, delay]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, delay);
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            app.main_thread().post([&app] {
                // The fall-back is itself the bound: it shows the window whether or not the
                // page has loaded.
                show_main_window_once(app, true);
                // Live checks of a hidden start wait for this line instead of a clock.
                if (test_switches_on())
                    std::fprintf(stderr, "reveal fall-back done\n");
            });
        },
        asio::detached);
}

}  // namespace kavra::app
