/*
 * Runs the window commands against a fake desktop: revealing the main window, closing it to the
 * tray, toggling and resizing the quick window, reporting app data and opening outside addresses.
 * A test calls invoke as a page would, or plays a window event, then looks at the fake window's
 * counters, the emitted events, the toasts and the opened addresses. Work left to timers or other
 * threads shows up after pump_until or a bounded poll. The shell's state ties the steps together:
 * the pending path is kept until the main page asks for it, and the first reveal happens once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "host/shell_state.hpp"
#include "app/menu.hpp"
#include "app/web_host.hpp"
#include "app/windows.hpp"
#include "core/settings.hpp"
#include "site/pending.hpp"
#include "site/sign_in.hpp"
#include "platform/desktop_shell.hpp"
#include "support/fake_desktop.hpp"
#include "support/version_form.hpp"

namespace kavra::test {
namespace {

// Leaves the reveal fall-back switched on with no delay, so it fires as soon as the desktop is
// pumped. The tests built on without_reveal decide for themselves when the window appears.
FakeDesktop::Options quick_reveal(app::StartFlags flags = {})
{
    FakeDesktop::Options options;
    options.flags = flags;
    options.timing.main_window_show_delay = std::chrono::seconds(0);
    return options;
}

TEST(WindowCommandsTest, UiReadyRevealsOnceAndHandsOverThePendingPath)
{
    FakeDesktop desktop(FakeDesktop::without_reveal());
    auto main = desktop.windows->fake("main");
    desktop.app().state<host::Shell>().set_pending_path("/c/abc");

    // The last argument names the calling window. A call from the quick window's page must neither
    // reveal the main window nor use up the path meant for it.
    auto first = desktop.invoke("ui_ready", Json::object(), "quick");
    EXPECT_EQ(first.result, Json(nullptr));
    EXPECT_FALSE(main->shown);
    EXPECT_EQ(desktop.app().state<host::Shell>().pending_path(), "/c/abc");

    auto second = desktop.invoke("ui_ready");
    EXPECT_EQ(second.result, Json("/c/abc"));
    EXPECT_TRUE(main->shown);
    EXPECT_EQ(main->focus_count, 1);

    // The second call took the path and did the reveal, so a page that reports ready again gets
    // null and causes no further show or focus.
    auto third = desktop.invoke("ui_ready");
    EXPECT_EQ(third.result, Json(nullptr));
    EXPECT_EQ(main->show_count, 1);
    EXPECT_EQ(main->focus_count, 1);
}

TEST(WindowCommandsTest, HiddenStartStaysHiddenButHandsOverThePath)
{
    app::StartFlags flags;
    flags.hidden = true;
    FakeDesktop desktop(FakeDesktop::without_reveal(flags));
    desktop.app().state<host::Shell>().set_pending_path("/c/1");
    // Staying hidden stops the reveal but not the hand-over: the page can already go to the path
    // while its window is out of sight.
    EXPECT_EQ(desktop.invoke("ui_ready").result, Json("/c/1"));
    // What the reveal fall-back runs when its delay is over.
    app::show_main_window_once(desktop.app());
    EXPECT_FALSE(desktop.windows->fake("main")->shown);
    EXPECT_FALSE(desktop.app().state<host::Shell>().shown);
}

TEST(WindowCommandsTest, RevealFallbackShowsTheWindowAndARelaunchTakesNoFocus)
{
    app::StartFlags flags;
    flags.relaunched = true;
    FakeDesktop desktop(quick_reveal(flags));
    auto main = desktop.windows->fake("main");
    ASSERT_TRUE(desktop.pump_until([&] { return main->shown; }));
    // After a relaunch the window comes back without taking the focus from what the user is doing.
    EXPECT_EQ(main->focus_count, 0);
    // The fall-back has already done the one reveal, so the late ui_ready must not add a second
    // show.
    EXPECT_EQ(desktop.invoke("ui_ready").result, Json(nullptr));
    EXPECT_EQ(main->show_count, 1);
}

// A window mapped before its page has drawn shows a black frame: the first reveal waits for the
// main page's load, and a page that never finishes still gets its window after a bound.
TEST(WindowCommandsTest, FirstRevealWaitsForThePageOrItsBound)
{
    FakeDesktop::Options options = FakeDesktop::without_reveal();
    // The main window is created during setup, so its page has to be kept from loading before
    // that.
    options.before_setup = [](FakeDesktop& fakes) { fakes.windows->pages_load = false; };
    for (bool page_loads : {true, false}) {
        SCOPED_TRACE(page_loads ? "page loads" : "page never loads");
        FakeDesktop desktop(options);
        auto main = desktop.windows->fake("main");
        // The bound runs from ui_ready: taken after it, the wait could seem a little shorter.
        auto asked = std::chrono::steady_clock::now();
        desktop.invoke("ui_ready");
        EXPECT_FALSE(main->shown);
        if (page_loads) {
            main->finish_load();
            EXPECT_TRUE(main->shown);
        } else {
            ASSERT_TRUE(desktop.pump_until([&] { return main->shown; }));
            // Checks the lower edge: showing the window earlier than the bound would bring the
            // undrawn frame back.
            EXPECT_GE(std::chrono::steady_clock::now() - asked, app::reveal_paint_bound);
        }
        EXPECT_EQ(main->focus_count, 1);
        // A later load (a reload) or the bound's end shows nothing again.
        main->finish_load();
        // Hidden by hand, so that a stray second reveal would be visible as a change.
        main->hide();
        // The result is not needed: this just pumps until the bound has passed, giving a leftover
        // timer its chance to run before the checks.
        desktop.pump_until([&] { return std::chrono::steady_clock::now() - asked > app::reveal_paint_bound; });
        EXPECT_FALSE(main->shown);
        EXPECT_EQ(main->show_count, 1);
    }
}

TEST(WindowCommandsTest, ClosingTheMainWindowHidesItAndNotifiesOnce)
{
    FakeDesktop desktop(FakeDesktop::without_reveal());
    auto main = desktop.windows->fake("main");
    desktop.invoke("ui_ready");
    ASSERT_TRUE(main->shown);

    // The answer false turns the close down: the window is hidden and the program goes on running.
    EXPECT_FALSE(main->request_close());
    EXPECT_FALSE(main->shown);
    // Closing again while already hidden must not raise the notice a second time; the count of 1
    // below covers both calls.
    EXPECT_FALSE(main->request_close());

    auto toasts = desktop.notifier->toasts();
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].title, "«Кавра» продолжает работать");
    EXPECT_EQ(toasts[0].body,
              "Значок — в трее у часов, быстрый вопрос — Alt+Space. Выйти — через меню значка.");
    // Kept in the stored settings and in the shell's copy alike; if either lagged behind, the two
    // would disagree on whether the notice was given.
    EXPECT_TRUE(desktop.app().state<Settings>().get().tray_hint_shown);
    EXPECT_TRUE(desktop.app().state<host::Shell>().prefs().tray_hint_shown);
    EXPECT_FALSE(desktop.app().state<site::Pending>().focused());
}

TEST(WindowCommandsTest, QuickWindowToggleResizeAndHide)
{
    FakeDesktop desktop(FakeDesktop::without_reveal());
    // Resizing before the quick window exists answers null as usual and must not create the
    // window.
    EXPECT_EQ(desktop.invoke("quick_resize", Json{{"height", 300}}).result, Json(nullptr));
    ASSERT_FALSE(desktop.windows->fake("quick"));

    desktop.invoke("quick_toggle");
    auto quick = desktop.windows->fake("quick");
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->spec.title, "Быстрый вопрос — Кавра");
    EXPECT_EQ(quick->spec.page, "quick.html");
    EXPECT_EQ(quick->spec.width, 720);
    EXPECT_EQ(quick->spec.height, 76);
    EXPECT_FALSE(quick->spec.decorations);
    EXPECT_TRUE(quick->spec.always_on_top);
    EXPECT_TRUE(quick->shown);
    EXPECT_TRUE(quick->has_focus);
    // Agrees with a monitor of 1600 × 1000: (1600 - 720) / 2 = 440 across and 22 % of 1000 = 220
    // down.
    EXPECT_EQ(quick->frame_.x, 440);
    EXPECT_EQ(quick->frame_.y, 220);
    auto events = desktop.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, "quick:shown");
    EXPECT_EQ(events.back().second, Json(nullptr));

    struct Row {
        const char* name;
        double asked;
        int height;
    };
    // Heights are held between 76 and 560: 20 is raised to 76, 1000 is cut to 560, and 300 passes
    // unchanged. The width stays 720 throughout.
    const Row rows[] = {{"below", 20, 76}, {"above", 1000, 560}, {"inside", 300, 300}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        desktop.invoke("quick_resize", Json{{"height", row.asked}});
        EXPECT_EQ(quick->frame_.inner_width, 720);
        EXPECT_EQ(quick->frame_.inner_height, row.height);
    }

    // Losing the focus hides the window by itself, so the next toggle has to show it and not hide
    // it again.
    quick->change_focus(false);
    EXPECT_FALSE(quick->shown);

    desktop.invoke("quick_toggle");
    EXPECT_TRUE(quick->shown);
    desktop.invoke("quick_toggle");
    EXPECT_FALSE(quick->shown);

    desktop.invoke("quick_toggle");
    desktop.invoke("open_in_main", Json{{"path", "/c/9"}});
    EXPECT_FALSE(quick->shown);
    EXPECT_TRUE(desktop.windows->fake("main")->shown);
    EXPECT_EQ(desktop.events().back().first, "ui:command");
    EXPECT_EQ(desktop.events().back().second, (Json{{"name", "open"}, {"path", "/c/9"}}));
    // The main page has not reported ready in this test, so the event alone could be missed; the
    // path is kept as pending as well and handed over here.
    EXPECT_EQ(desktop.invoke("ui_ready").result, Json("/c/9"));
}

// Keys typed into a quick window whose page has not loaded reach no question line: its first
// reveal waits for the load (or the bound), and a second press meanwhile takes it back.
TEST(WindowCommandsTest, QuickWindowFirstRevealWaitsForItsPage)
{
    FakeDesktop::Options options = FakeDesktop::without_reveal();
    options.before_setup = [](FakeDesktop& fakes) { fakes.windows->pages_load = false; };
    // The three ways a waiting reveal can end: the page loads, the bound runs out, or a second
    // press calls it off.
    enum class Then { loads, never_loads, pressed_again };
    for (Then then : {Then::loads, Then::never_loads, Then::pressed_again}) {
        SCOPED_TRACE(static_cast<int>(then));
        FakeDesktop desktop(options);
        desktop.invoke("ui_ready");
        // Gets the main window's own wait out of the way, so what follows concerns the quick
        // window alone.
        desktop.windows->fake("main")->finish_load();
        auto asked = std::chrono::steady_clock::now();
        desktop.invoke("quick_toggle");
        auto quick = desktop.windows->fake("quick");
        ASSERT_TRUE(quick);
        EXPECT_FALSE(quick->shown);
        // Counts the events that tell the page it is shown; one sent before the real reveal would
        // be as wrong as two.
        auto shown_events = [&] {
            int n = 0;
            for (const auto& event : desktop.events())
                n += event.first == "quick:shown";
            return n;
        };
        EXPECT_EQ(shown_events(), 0);
        if (then == Then::loads) {
            quick->finish_load();
            EXPECT_TRUE(quick->shown);
            EXPECT_TRUE(quick->has_focus);
        } else if (then == Then::never_loads) {
            ASSERT_TRUE(desktop.pump_until([&] { return quick->shown; }));
            EXPECT_GE(std::chrono::steady_clock::now() - asked, app::reveal_paint_bound);
        } else {
            // Pressed while the reveal is still waiting: the window is not on screen, yet this
            // press has to mean hide. Neither the load that follows nor the end of the bound may
            // then show it.
            desktop.invoke("quick_toggle");
            quick->finish_load();
            desktop.pump_until([&] { return std::chrono::steady_clock::now() - asked > app::reveal_paint_bound; });
            EXPECT_FALSE(quick->shown);
            EXPECT_EQ(shown_events(), 0);
            // Once loaded, a press shows it at once.
            desktop.invoke("quick_toggle");
            EXPECT_TRUE(quick->shown);
        }
        // One show in all three cases; for the press taken back it comes from the third press.
        EXPECT_EQ(quick->show_count, 1);
        EXPECT_EQ(shown_events(), 1);
    }
}

TEST(WindowCommandsTest, QuickWindowPlacementFollowsTheScale)
{
    FakeDesktop desktop(FakeDesktop::without_reveal());
    // GDK reports logical pixels: a 1600 × 1000 monitor at scale 2 is 800 × 500 logical.
    desktop.windows->screen.geometry = {0, 0, 800, 500};
    desktop.windows->screen.workarea = {0, 0, 800, 500};
    desktop.windows->screen.scale = 2;
    desktop.invoke("quick_toggle");
    auto quick = desktop.windows->fake("quick");
    ASSERT_TRUE(quick);
    // The position is worked out in logical pixels without dividing by the scale again: (800 -
    // 720) / 2 = 40 and 22 % of 500 = 110.
    EXPECT_EQ(quick->frame_.x, 40);
    EXPECT_EQ(quick->frame_.y, 110);
}

TEST(WindowCommandsTest, AppInfoAndPrefs)
{
    FakeDesktop desktop(FakeDesktop::without_reveal());
    auto info = desktop.invoke("app_info");
    ASSERT_TRUE(info.result) << info.error.value_or("");
    // The version changes with the build, so it is taken from the answer and put into the expected
    // text below.
    const std::string version = (*info.result)["version"].get<std::string>();
    EXPECT_TRUE(is_dotted_version(version)) << info.text.value_or("");
    // Compared as raw text, so the order of the fields and the spacing count as well as the
    // values.
    EXPECT_EQ(info.text, R"({"version":")" + version + R"(","platform":"linux","site":"https://kavra.test","shortcut":true,)"
                         R"("shortcutLabel":"Alt+Space","autostart":false,"shortcutProblem":null})");
    auto prefs = desktop.invoke("app_prefs");
    EXPECT_EQ(prefs.result, (Json{{"shortcut", true}, {"trayHintShown", false}}));
}

TEST(WindowCommandsTest, OutsideLinks)
{
    FakeDesktop desktop(FakeDesktop::without_reveal());
    struct Row {
        const char* name;
        const char* command;
        Json args;
        std::optional<std::string> error;
        std::optional<std::string> opened;
    };
    const Row rows[] = {
        {"ftp", "open_external", Json{{"url", "FTP://x"}}, "этот адрес приложение не открывает", std::nullopt},
        {"no url", "open_external", Json{{"url", "не ссылка"}}, "этот адрес приложение не открывает", std::nullopt},
        {"https in capitals", "open_external", Json{{"url", "HTTPS://example.com/a"}}, std::nullopt,
         "https://example.com/a"},
        {"backslash path", "open_site", Json{{"path", "\\evil.com"}}, std::nullopt, "https://kavra.test/"},
        {"site path", "open_site", Json{{"path", "/pricing"}}, std::nullopt, "https://kavra.test/pricing"},
    };
    // The scheme is matched without regard to case and comes out in lower case. A path starting
    // with a backslash, which browsers may read as a slash, leads to the site's root and not to
    // another host.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The opener's list grows over the rows, so each row compares it with its own starting
        // length: one more when an address is opened, unchanged when it is refused.
        auto before = desktop.opener->uris().size();
        auto answer = desktop.invoke(row.command, row.args);
        EXPECT_EQ(answer.error, row.error);
        auto uris = desktop.opener->uris();
        if (row.opened) {
            ASSERT_EQ(uris.size(), before + 1);
            EXPECT_EQ(uris.back(), *row.opened);
        } else {
            EXPECT_EQ(uris.size(), before);
        }
    }
    // What the opener reports comes back unchanged as the command's error.
    desktop.opener->refuse = "нет браузера";
    EXPECT_EQ(desktop.invoke("open_site", Json{{"path", "x"}}).error, "нет браузера");
}

}  // namespace
}  // namespace kavra::test

namespace kavra::test {
namespace {

// Every way the program hands an address to the desktop's opener, from the window's thread.
// The opener may wait for a desktop service that never answers, so none of them may wait for
// it: each returns while the opener still holds the address.
TEST(WindowCommandsTest, OpeningAnAddressNeverHoldsTheWindowThread)
{
    FakeDesktop desktop(FakeDesktop::without_reveal());
    host::Dispatcher pages(desktop.app());
    auto web_host = app::make_web_host(desktop.app(), pages);
    // Guards gate, which the test replaces for each row while the opener's callback reads it from
    // another thread.
    std::mutex gate_mutex;
    std::shared_future<void> gate;
    std::atomic<int> entered{0};
    std::atomic<int> left{0};
    // Stands in for a desktop service that does not answer. It copies the current gate under the
    // lock, then waits on its copy, so entered and left differ for as long as the address is held.
    desktop.opener->on_open = [&](const std::string&) {
        std::shared_future<void> held;
        {
            std::lock_guard lock(gate_mutex);
            held = gate;
        }
        ++entered;
        // Bounded, so that a caller which does wait fails the check below instead of hanging.
        held.wait_for(std::chrono::seconds(5));
        ++left;
    };
    // Polls with a deadline and does not pump the desktop, so the address has to reach the opener
    // without the window's queue being served.
    const auto soon = [](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return done();
    };

    // Commands begun with start have no answer yet when the call returns; their recorders are kept
    // and waited for after the loop.
    std::vector<std::shared_ptr<FakeDesktop::Recorder>> calls;
    struct Row {
        const char* name;
        std::function<void()> open;
    };
    const Row rows[] = {
        {"open_external", [&] { calls.push_back(desktop.start("open_external", Json{{"url", "https://example.com/a"}})); }},
        {"open_site", [&] { calls.push_back(desktop.start("open_site", Json{{"path", "/pricing"}})); }},
        {"tray menu's site item", [&] { app::on_menu_event(desktop.app(), "site"); }},
        {"tray menu's support item", [&] { app::on_menu_event(desktop.app(), "support"); }},
        {"a page's new window", [&] { web_host->new_window("https://example.com/new"); }},
        {"the sign-in's browser", [&] { site::open_url_external(desktop.app(), "https://kavra.test/login"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::promise<void> release;
        {
            std::lock_guard lock(gate_mutex);
            gate = release.get_future().share();
        }
        // Resetting is possible because the previous row waited for left to become 1, so no
        // earlier call is still counting.
        entered = 0;
        left = 0;
        row.open();
        // The gate is still closed, so left can be 1 here just when the caller sat out the
        // callback's five seconds.
        EXPECT_EQ(left, 0) << "the window's thread waited for the opener";
        EXPECT_TRUE(soon([&] { return entered == 1; })) << "the address never reached the opener";
        release.set_value();
        EXPECT_TRUE(soon([&] { return left == 1; }));
    }
    for (const auto& call : calls)
        EXPECT_EQ(desktop.wait(call).result, Json(nullptr));
    // In the order of the rows, since a row ends after its opener call has finished. The site item
    // leads to the root and the support item to /support.
    EXPECT_EQ(desktop.opener->uris(),
              (std::vector<std::string>{"https://example.com/a", "https://kavra.test/pricing", "https://kavra.test/",
                                        "https://kavra.test/support", "https://example.com/new",
                                        "https://kavra.test/login"}));
}

// Where nobody waits for the answer, a failure to open still reaches the user.
TEST(WindowCommandsTest, AnAddressThatCannotBeOpenedIsToldInANotification)
{
    FakeDesktop desktop(FakeDesktop::without_reveal());
    desktop.opener->refuse = "нет браузера";
    // A menu click has no caller to give the error to, and the opening ends after this returns, so
    // the test pumps until the toast appears.
    app::on_menu_event(desktop.app(), "site");
    ASSERT_TRUE(desktop.pump_until([&] { return !desktop.notifier->toasts().empty(); }));
    const auto toast = desktop.notifier->toasts().front();
    EXPECT_EQ(toast.title, "Не удалось открыть сайт");
    EXPECT_EQ(toast.body, "нет браузера");
}

}  // namespace
}  // namespace kavra::test
